#pragma once

// setenv and unsetenv, which the C runtime of Windows lacks, for the tests' Windows build (the
// build includes this header in every test source).

#ifdef __cplusplus
extern "C" {
#endif

int setenv(const char* name, const char* value, int overwrite);
int unsetenv(const char* name);

#ifdef __cplusplus
}

// A path's own characters are wide on Windows.
int setenv(const char* name, const wchar_t* value, int overwrite);
#endif
