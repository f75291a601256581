// The source the shared test header is precompiled with (CMakeLists.txt).
