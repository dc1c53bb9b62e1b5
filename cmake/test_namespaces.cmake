# Fails naming each file in FILES (joined by commas) that opens no namespace named after the file (its name
# without the extension); touches STAMP when none does. See TestNamespaces.cmake.
string(REPLACE "," ";" files "${FILES}")
set(missing)
foreach(file IN LISTS files)
  cmake_path(GET file STEM stem)
  file(READ "${file}" text)
  if(NOT text MATCHES "namespace[ \t]+([A-Za-z0-9_]+::)*${stem}[ \t\r\n]*{")
    list(APPEND missing "${file}")
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " listed)
  message(FATAL_ERROR "These test files of a program compiled in batches keep their helpers outside a namespace "
                      "named after the file (`namespace vandrel::x { namespace foo_test { namespace { ...`), "
                      "where they can clash with those of another file of the batch:\n  ${listed}")
endif()
file(TOUCH "${STAMP}")
