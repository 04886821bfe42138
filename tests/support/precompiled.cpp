// The translation unit that compiles the test drivers' precompiled header
// (tests/CMakeLists.txt); it has no code of its own.
