#pragma once
// The message to show for a failed go-ios command, from its standard error.

#include <string>
#include <string_view>

namespace zavrik_agent::ios::device_init {

// go-ios logs one JSON object per line; the first ERROR line's "msg" is the message. Without
// one, the last line of the trimmed text, or "errore sconosciuto" when there is none.
std::string go_ios_error_message(std::string_view stderr_text);

}  // namespace zavrik_agent::ios::device_init
