# Writes a C++ source that holds a file as a constant byte array, with the
# function `NAME` returning it as a std::string_view.
#   cmake -DNAME=iconICO -DIN=morvek.ico -DOUT=icon_data.cpp -P embed.cmake
# With PAGE=1 the input is the page's HTML, into which the style sheet CSS
# and the script JS are put inline where it links them, so the program holds
# one self-contained document:
#   cmake -DPAGE=1 -DNAME=pageHTML -DIN=page.html -DCSS=page.css -DJS=page.js -DOUT=... -P embed.cmake
cmake_minimum_required(VERSION 3.25)

if(PAGE)
  file(READ "${IN}" html)
  file(READ "${CSS}" css)
  file(READ "${JS}" js)
  set(link "<link rel=\"stylesheet\" href=\"page.css\">")
  set(script "<script src=\"page.js\"></script>")
  string(FIND "${html}" "${link}" at_link)
  string(FIND "${html}" "${script}" at_script)
  if(at_link EQUAL -1 OR at_script EQUAL -1)
    message(FATAL_ERROR "${IN} must link page.css and page.js exactly as ${link} and ${script}")
  endif()
  string(REPLACE "${link}" "<style>\n${css}</style>" html "${html}")
  string(REPLACE "${script}" "<script>\n${js}</script>" html "${html}")
  string(HEX "${html}" hex)
  get_filename_component(source "${IN}" NAME)
else()
  file(READ "${IN}" hex HEX)
  get_filename_component(source "${IN}" NAME)
endif()

string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Lines of 24 bytes keep the generated file readable in a diff tool.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")

set(text "// Generated from ${source} at build time; do not edit.
#include <string_view>

namespace morvek::ui {

namespace {
constexpr unsigned char kData[${size} + 1] = {
${bytes}0x00};
}  // namespace

std::string_view ${NAME}() { return {reinterpret_cast<const char*>(kData), ${size}}; }

}  // namespace morvek::ui
")

# Written only when it changes, so an unchanged resource compiles nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
