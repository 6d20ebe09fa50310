/* A small library for the loader tests. */
__attribute__((visibility("default"))) int fixture_answer(void) { return 42; }
