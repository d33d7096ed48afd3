# Run by a test that could not be set up (see tessera_add_missing_test).
message(FATAL_ERROR "This test could not be set up: ${REASON}")
