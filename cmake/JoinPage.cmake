# Joins the web client's source files into one document and writes it twice: as
# HTML (for the client's Node and browser tests) and as a C++ source that defines the
# document as a byte array (for the program).
#
#   cmake -DPAGE_DIR=<src/web/page> -DOUT_HTML=<file> -DOUT_CPP=<file> -P JoinPage.cmake
#
# PAGE_DIR/index.html is the template: the line holding "<!-- @styles -->" becomes one
# <style> element with every .css file listed in PAGE_DIR/order.txt, the line holding
# "<!-- @scripts -->" one <script> element with every listed .js file, each in the
# order of the list (blank lines and lines starting with "#" are ignored).

foreach(var PAGE_DIR OUT_HTML OUT_CPP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "JoinPage.cmake needs -D${var}=...")
  endif()
endforeach()

set(styles_marker "<!-- @styles -->")
set(scripts_marker "<!-- @scripts -->")

file(READ "${PAGE_DIR}/index.html" document)
file(STRINGS "${PAGE_DIR}/order.txt" order_lines)

# Every listed file, appended in order and ending with a line feed.
set(styles "")
set(scripts "")
foreach(line IN LISTS order_lines)
  string(STRIP "${line}" name)
  if(name STREQUAL "" OR name MATCHES "^#")
    continue()
  endif()
  set(source "${PAGE_DIR}/${name}")
  if(NOT EXISTS "${source}" OR IS_DIRECTORY "${source}")
    message(FATAL_ERROR "order.txt lists ${name}, which is not a file of ${PAGE_DIR}")
  endif()
  file(READ "${source}" content)
  if(NOT content MATCHES "\n$")
    string(APPEND content "\n")
  endif()
  string(TOLOWER "${content}" lowered)
  if(name MATCHES "\\.css$")
    # A closing tag inside the text would end the element early.
    string(FIND "${lowered}" "</style" closing)
    if(NOT closing EQUAL -1)
      message(FATAL_ERROR "${name} holds \"</style\", which would end the page's <style> element")
    endif()
    string(APPEND styles "${content}")
  elseif(name MATCHES "\\.js$")
    string(FIND "${lowered}" "</script" closing)
    if(NOT closing EQUAL -1)
      message(FATAL_ERROR "${name} holds \"</script\", which would end the page's <script> element")
    endif()
    string(APPEND scripts "${content}")
  else()
    message(FATAL_ERROR "order.txt lists ${name}: only .css and .js files are joined")
  endif()
endforeach()

foreach(marker IN ITEMS styles_marker scripts_marker)
  string(FIND "${document}" "${${marker}}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "index.html holds no \"${${marker}}\" line")
  endif()
endforeach()
string(REPLACE "${styles_marker}" "<style>\n${styles}</style>" document "${document}")
string(REPLACE "${scripts_marker}" "<script>\n${scripts}</script>" document "${document}")

# Written through a temporary file and copied only when changed, so an unchanged page
# does not rebuild the program.
get_filename_component(html_dir "${OUT_HTML}" DIRECTORY)
file(MAKE_DIRECTORY "${html_dir}")
file(WRITE "${OUT_HTML}.tmp" "${document}")
file(COPY_FILE "${OUT_HTML}.tmp" "${OUT_HTML}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT_HTML}.tmp")

# The bytes as hex, 32 bytes a line.
file(READ "${OUT_HTML}" hex HEX)
string(REPEAT "[0-9a-f]" 64 line_of_hex)
string(REGEX REPLACE "(${line_of_hex})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
file(SIZE "${OUT_HTML}" size)

set(cpp "// Generated from the files of src/web/page by cmake/JoinPage.cmake; do not edit.
#include \"web/EmbeddedPage.h\"

namespace deze {

namespace {
// One terminating zero byte more than the page, so that the array is never empty.
const unsigned char kPageBytes[] = {
${hex}0x00};
}  // namespace

std::string_view embeddedPage() {
  return std::string_view(reinterpret_cast<const char*>(kPageBytes), ${size}u);
}

}  // namespace deze
")
get_filename_component(cpp_dir "${OUT_CPP}" DIRECTORY)
file(MAKE_DIRECTORY "${cpp_dir}")
file(WRITE "${OUT_CPP}.tmp" "${cpp}")
file(COPY_FILE "${OUT_CPP}.tmp" "${OUT_CPP}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT_CPP}.tmp")
