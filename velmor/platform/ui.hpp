#pragma once
// Console styles of the platform's terminal output, as style-markup names:
//
//   console.print("  [" + std::string(platform::STYLE_HEADER) + "]│[/] Saving results ...");
namespace velmor::platform {

// The header mark ("│") before each line of a block of output.
inline constexpr const char* STYLE_HEADER = "bold cyan";

}  // namespace velmor::platform
