#pragma once

// The console's single page (HTML with its CSS and JavaScript), built into the library
// from page/console.html: the browser loads nothing else.

#include <string_view>

namespace lumatrek::web {

// A literal: nothing to destroy at exit, when a server thread may still be answering.
std::string_view ConsolePageHtml();

} // namespace lumatrek::web
