/* __declspec(dllexport) becomes __attribute__(()), which asks for nothing. */
#define dllexport
