// R CMD check looks for a source file directly under src/; the library's sources live in
// the subsystem directories beside this file and are compiled through the OBJECTS list
// of Makevars. This file is not part of that list and holds no code.
