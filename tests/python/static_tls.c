// static_tls.c - loaded before quarn by the import test: 1408 bytes of initial-exec TLS, as some native libraries
// hold, which glibc keeps in the small room it leaves for libraries opened later; an extension that needs static TLS
// of its own then finds it taken.
__attribute__((tls_model("initial-exec"))) __thread char taken[1408];
char *touch_taken(void) { return taken; }
