# Turns the public web roots bundle (PEM) into a C++ source holding it as data, so that the
# program carries its trust anchors and never reads the operating system's store at run time.
# Usage: cmake -DIN=<bundle.pem> -DOUT=<file.cpp> -P EmbedWebRoots.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" n)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
math(EXPR size "${n} / 2")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.\n#include <string_view>\n\nnamespace velqor::grpc {\nnamespace {\nconst unsigned char kRoots[] = {\n${bytes}0};\n}  // namespace\n\nstd::string_view builtin_web_roots_pem() {\n  return {reinterpret_cast<const char*>(kRoots), ${size}};\n}\n\n}  // namespace velqor::grpc\n")
file(RENAME "${OUT}.tmp" "${OUT}")
