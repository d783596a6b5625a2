# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -P embed.cmake
# Writes a C++ source defining the bytes of INPUT as z1_token_elf and its
# length as z1_token_elf_size (declared in token/token_elf.h).
file(READ "${INPUT}" hex HEX)
file(SIZE "${INPUT}" size)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes a line (CMake's regular expressions have no {n}).
string(REPEAT "0x..," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n  " bytes "${bytes}")
file(WRITE "${OUTPUT}"
  "// Generated from token.elf by token/embed.cmake; do not edit.\n"
  "#include \"token/token_elf.h\"\n\n"
  "extern const unsigned char z1_token_elf[] = {\n  ${bytes}\n};\n"
  "extern const unsigned long z1_token_elf_size = ${size};\n")
