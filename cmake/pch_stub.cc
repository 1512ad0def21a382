// Compiled only to build the shared precompiled header (cmake/TwLibrary.cmake).
