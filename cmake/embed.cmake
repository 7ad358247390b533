# Writes the bytes of IN as a C++ array NAME into OUT (run with cmake -P).
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\n#include <cstddef>\nnamespace velmo_embedded {\nextern const unsigned char ${NAME}[] = {${body}0x00};\nextern const std::size_t ${NAME}_size = ${size};\n}\n")
