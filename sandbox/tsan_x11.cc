// Under ThreadSanitizer only. libX11 1.8 makes every display thread-safe, and
// when it finds a connection broken its error path releases the display's
// lock, which the call that met the error then releases a second time. That
// happens in libX11 alone, once, as the viewer ends with its display lost;
// this keeps it from being reported as the viewer's misuse of a mutex.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() { return "mutex:libX11.so\n"; }
#endif
