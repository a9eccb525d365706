# Writes OUTPUT, a C++ source defining kelp::cli::NOTICES_TEXT with the bytes of INPUT,
# every LF turned into CRLF.
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPLACE "0x0a," "0x0d,0x0a,\n" bytes "${bytes}")
file(WRITE ${OUTPUT}
  "#include <string_view>\n"
  "namespace kelp::cli {\n"
  "namespace { constexpr char notices[] = {\n${bytes}}; }\n"
  "extern const std::string_view NOTICES_TEXT;\n"
  "const std::string_view NOTICES_TEXT(notices, sizeof notices);\n"
  "}  // namespace kelp::cli\n")
