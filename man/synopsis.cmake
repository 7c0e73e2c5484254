# cmake -DPAGE=FILE -P synopsis.cmake: turns the "usage: PROGRAM ARGS" line
# that help2man leaves at the top of DESCRIPTION (it knows only "Usage:")
# into the page's SYNOPSIS section. A page without that line is left as it is.
file(READ "${PAGE}" page)
string(REGEX REPLACE "\n\\.SH DESCRIPTION\nusage: ([^ \n]+) ?([^\n]*)\n(\\.PP\n)?"
       "\n.SH SYNOPSIS\n.B \\1\n\\2\n.SH DESCRIPTION\n" page "${page}")
# A second form, on the next line of the help ("       PROGRAM ARGS"),
# joins it.
string(REGEX REPLACE "\n\\.SH DESCRIPTION\n\\.IP\n(framora[^ \n]*) ([^\n]*)\n(\\.PP\n)?"
       "\n.br\n.B \\1\n\\2\n.SH DESCRIPTION\n" page "${page}")
file(WRITE "${PAGE}" "${page}")
