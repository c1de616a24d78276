// The terminal UI's colours, shared by every widget.
#pragma once

#include "tui/toolkit/grid.hpp"

namespace kelto {

inline const tkColor kTUIDark = tkHex("#101722");     // selected text, input-field background
inline const tkColor kTUIPanel = tkHex("#172231");    // panel background
inline const tkColor kTUIText = tkHex("#dce7f5");     // main text
inline const tkColor kTUIMuted = tkHex("#8ca1bb");    // secondary text, titles
inline const tkColor kTUIAccent = tkHex("#64d4cc");   // accent, selection background
inline const tkColor kTUIBorder = tkHex("#30445c");   // borders, buttons

}  // namespace kelto
