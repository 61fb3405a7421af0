# Writes the page (IN) into a C++ source (OUT) as one string, kPage.
file(READ "${IN}" content)
string(FIND "${content}" ")PAGE\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw string's closing sequence")
endif()
file(WRITE "${OUT}" "// Made by embed.cmake from page.html.\n#include \"inspect/internal/page.h\"\n\nnamespace dramlet::inspect::internal {\n\nconst std::string_view kPage = R\"PAGE(${content})PAGE\";\n\n}  // namespace dramlet::inspect::internal\n")
