// The fuzz targets' stand-in for the console page, which is generated from the page's source
// in the library's own build and plays no part in the console's request handling.

#include "ConsolePage.h"

namespace lumatrek::web {
std::string_view ConsolePageHtml() { return "<!DOCTYPE html><title>console</title>"; }
} // namespace lumatrek::web
