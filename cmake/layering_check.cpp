// Linked with one layer's whole archive and the layers below it: a reference to a layer above
// fails the link.
int main() { return 0; }
