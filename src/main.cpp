#include "app/agent.hpp"

int main() { return zavrik_agent::agent_main(); }
