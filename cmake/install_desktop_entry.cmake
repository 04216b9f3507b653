# Install step: writes the desktop entry with the installed program's absolute path in its Exec line.
# CMAKE_INSTALL_PREFIX is this install's prefix (--prefix), DESTDIR a staging folder in front of it; the
# entry names the program as it will be found after staging, without DESTDIR.
# In: QV_DESKTOP_TEMPLATE, QV_BINDIR, QV_DATADIR.
if(IS_ABSOLUTE "${QV_BINDIR}")
  set(program "${QV_BINDIR}/quorvina")
else()
  set(program "${CMAKE_INSTALL_PREFIX}/${QV_BINDIR}/quorvina")
endif()
if(IS_ABSOLUTE "${QV_DATADIR}")
  set(applications "$ENV{DESTDIR}${QV_DATADIR}/applications")
else()
  set(applications "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${QV_DATADIR}/applications")
endif()

string(FIND "${program}" "\n" newline)
string(FIND "${program}" "\r" return)
if(NOT newline EQUAL -1 OR NOT return EQUAL -1)
  message(FATAL_ERROR "The desktop entry cannot name a program whose path holds a line break: ${program}")
endif()

# The Exec key's rules: "%" is written "%%"; an argument with a reserved character goes in double quotes,
# inside which ", `, $ and \ take a backslash; and the whole value, being a string, doubles each backslash.
string(REPLACE "%" "%%" exec "${program}")
set(quote FALSE)
foreach(reserved " " "\t" "\"" "'" "\\" ">" "<" "~" "|" "&" ";" "$" "*" "?" "#" "(" ")" "`")
  string(FIND "${exec}" "${reserved}" at)
  if(NOT at EQUAL -1)
    set(quote TRUE)
  endif()
endforeach()
if(quote)
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
string(REPLACE "\\" "\\\\" QV_EXEC "${exec}")

set(entry "${applications}/com.harnomelle.quorvina.desktop")
message(STATUS "Installing: ${entry}")
configure_file("${QV_DESKTOP_TEMPLATE}" "${entry}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${entry}")
