# Joins a page program's source files (FILES, a ";"-list, in order) into OUT inside one
# strict-mode function, so nothing they declare leaks into the page's global scope and they
# all share one another's names (run with cmake -P).
set(body "// Generated from desktop/assets/; do not edit.\n(function () {\n  'use strict';\n")
foreach(file ${FILES})
  file(READ ${file} text)
  get_filename_component(name ${file} NAME)
  string(APPEND body "\n  // ==== ${name} ====\n${text}")
endforeach()
string(APPEND body "})();\n")
file(WRITE ${OUT} "${body}")
