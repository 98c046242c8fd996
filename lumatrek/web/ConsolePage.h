#pragma once

// The console's single page (HTML with its CSS and JavaScript), built into the library
// from page/console.html: the browser loads nothing else.

#include <string>

namespace lumatrek::web {

const std::string &ConsolePageHtml();

} // namespace lumatrek::web
