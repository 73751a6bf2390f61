# Joins the web client's source files into one document and writes it as HTML (for
# the client's Node and browser tests) and as a C++ source that defines the document,
# its brotli and gzip forms and its version as byte arrays (for the program).
#
#   cmake -DPAGE_DIR=<src/web/page> -DOUT_HTML=<file> -DOUT_CPP=<file>
#         -DBROTLI_COMMAND=<brotli> -DGZIP_COMMAND=<gzip> -P JoinPage.cmake
#
# PAGE_DIR/index.html is the template: the line holding "<!-- @styles -->" becomes one
# <style> element with every .css file listed in PAGE_DIR/order.txt, the line holding
# "<!-- @scripts -->" one <script> element with every listed .js file, each in the
# order of the list (blank lines and lines starting with "#" are ignored). An
# absolute path in the list names a file of an installed package (the page's
# libraries), joined like the page's own files.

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
  if(IS_ABSOLUTE "${name}")
    set(source "${name}")
  else()
    set(source "${PAGE_DIR}/${name}")
  endif()
  if(NOT EXISTS "${source}" OR IS_DIRECTORY "${source}")
    message(FATAL_ERROR "order.txt lists ${name}, but ${source} is not a file")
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

# The page compressed once here, at the highest levels, so that serving it costs
# nothing; gzip without a name or time in its header, so that equal pages give equal
# bytes.
foreach(var BROTLI_COMMAND GZIP_COMMAND)
  if(NOT DEFINED ${var} OR NOT EXISTS "${${var}}")
    message(FATAL_ERROR "JoinPage.cmake needs -D${var}=<path of the compressor>")
  endif()
endforeach()
execute_process(COMMAND "${BROTLI_COMMAND}" --quality=11 --stdout "${OUT_HTML}"
                OUTPUT_FILE "${OUT_HTML}.br" RESULT_VARIABLE brotli_result)
execute_process(COMMAND "${GZIP_COMMAND}" -9 -n -c "${OUT_HTML}"
                OUTPUT_FILE "${OUT_HTML}.gz" RESULT_VARIABLE gzip_result)
if(NOT brotli_result EQUAL 0 OR NOT gzip_result EQUAL 0)
  message(FATAL_ERROR "Compressing the web page failed (brotli: ${brotli_result}, gzip: ${gzip_result})")
endif()

# The bytes of `file` as a C array initialiser, 32 bytes a line, with one terminating
# zero byte more, so that the array is never empty.
function(hex_array file out_var)
  file(READ "${file}" hex HEX)
  string(REPEAT "[0-9a-f]" 64 line_of_hex)
  string(REGEX REPLACE "(${line_of_hex})" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  set(${out_var} "${hex}0x00" PARENT_SCOPE)
endfunction()

hex_array("${OUT_HTML}" page_hex)
hex_array("${OUT_HTML}.br" brotli_hex)
hex_array("${OUT_HTML}.gz" gzip_hex)
file(SIZE "${OUT_HTML}" size)
file(SIZE "${OUT_HTML}.br" brotli_size)
file(SIZE "${OUT_HTML}.gz" gzip_size)
# The page's version for ETags: a change of any byte gives another one.
file(SHA256 "${OUT_HTML}" page_hash)
string(SUBSTRING "${page_hash}" 0 32 page_tag)

set(cpp "// Generated from the files of src/web/page by cmake/JoinPage.cmake; do not edit.
#include \"web/EmbeddedPage.h\"

namespace deze {

namespace {
const unsigned char kPageBytes[] = {
${page_hex}};
const unsigned char kBrotliBytes[] = {
${brotli_hex}};
const unsigned char kGzipBytes[] = {
${gzip_hex}};

std::string_view bytes(const unsigned char* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}
}  // namespace

std::string_view embeddedPage() { return bytes(kPageBytes, ${size}u); }
std::string_view embeddedPageBrotli() { return bytes(kBrotliBytes, ${brotli_size}u); }
std::string_view embeddedPageGzip() { return bytes(kGzipBytes, ${gzip_size}u); }
std::string_view embeddedPageVersion() { return \"${page_tag}\"; }

}  // namespace deze
")
get_filename_component(cpp_dir "${OUT_CPP}" DIRECTORY)
file(MAKE_DIRECTORY "${cpp_dir}")
file(WRITE "${OUT_CPP}.tmp" "${cpp}")
file(COPY_FILE "${OUT_CPP}.tmp" "${OUT_CPP}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT_CPP}.tmp")
