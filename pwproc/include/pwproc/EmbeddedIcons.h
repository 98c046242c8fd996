#pragma once

namespace pwproc {

// The node's pictures as base64 texts: a 128 x 128 PNG, written to the icon file, and a
// 24 x 24 ICO, given to the node's "application.icon" property as it is.
extern const char *const EmbeddedIconPng;
extern const char *const EmbeddedIconIco;

} // namespace pwproc
