# The build step of the embedded web page: joins the files of src/web/page into
# <build>/web/index.html, compresses it once with brotli and gzip at their highest
# levels, and compiles the three forms as byte arrays into the library deze_web (see
# JoinPage.cmake), so that serving the page compresses nothing.

find_program(BROTLI_COMMAND brotli)
if(NOT BROTLI_COMMAND)
  message(FATAL_ERROR "The web page is compressed at build time with the brotli command, which was not "
                      "found: install the Debian package \"brotli\" (bash scripts/install-deps.sh does).")
endif()
find_program(GZIP_COMMAND gzip)
if(NOT GZIP_COMMAND)
  message(FATAL_ERROR "The web page is compressed at build time with the gzip command, which was not "
                      "found: install the Debian package \"gzip\".")
endif()

set(page_dir ${PROJECT_SOURCE_DIR}/src/web/page)
set(page_html ${PROJECT_BINARY_DIR}/web/index.html)
set(page_cpp ${PROJECT_BINARY_DIR}/web/EmbeddedPage.cpp)
set(page_stamp ${PROJECT_BINARY_DIR}/web/page.stamp)
# Every file of the page folder (a new file re-runs the configuration).
file(GLOB page_sources LIST_DIRECTORIES false CONFIGURE_DEPENDS ${page_dir}/*)
# The files of installed packages that order.txt names by absolute path (the
# markdown libraries): the page is joined again when one of them changes, and the
# list is read again when order.txt changes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${page_dir}/order.txt)
file(STRINGS ${page_dir}/order.txt page_order_lines)
foreach(line IN LISTS page_order_lines)
  string(STRIP "${line}" name)
  if(IS_ABSOLUTE "${name}")
    if(NOT EXISTS "${name}")
      message(FATAL_ERROR "The web page joins ${name}, which was not found: install the Debian packages "
                          "libjs-marked and node-dompurify (bash scripts/install-deps.sh does).")
    endif()
    list(APPEND page_sources "${name}")
  endif()
endforeach()

# The joined files are rewritten only when their content changes, so that an edit
# that leaves the page as it was compiles nothing; the stamp records the run.
add_custom_command(
  OUTPUT ${page_stamp}
  BYPRODUCTS ${page_html} ${page_cpp}
  COMMAND ${CMAKE_COMMAND} -DPAGE_DIR=${page_dir} -DOUT_HTML=${page_html} -DOUT_CPP=${page_cpp}
          -DBROTLI_COMMAND=${BROTLI_COMMAND} -DGZIP_COMMAND=${GZIP_COMMAND} -P ${PROJECT_SOURCE_DIR}/cmake/JoinPage.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${page_stamp}
  DEPENDS ${page_sources} ${page_dir}/order.txt ${PROJECT_SOURCE_DIR}/cmake/JoinPage.cmake
  COMMENT "Joining the web page"
  VERBATIM)
add_custom_target(web_page DEPENDS ${page_stamp})
add_library(deze_web STATIC ${page_cpp})
target_include_directories(deze_web PUBLIC ${PROJECT_SOURCE_DIR}/src)
add_dependencies(deze_web web_page)
