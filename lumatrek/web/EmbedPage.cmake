# Writes the page into a C++ source file as a raw string literal (run with -DIN= -DOUT=).
file(READ "${IN}" page)
string(FIND "${page}" ")LUMATREKPAGE" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw string delimiter")
endif()
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; edit that file.
#include \"ConsolePage.h\"

namespace lumatrek::web {

std::string_view ConsolePageHtml() {
  return R\"LUMATREKPAGE(${page})LUMATREKPAGE\";
}

} // namespace lumatrek::web
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
