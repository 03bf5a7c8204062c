# Loaded by CTest after the tests of this folder are known: the case that
# stops the shared PostgreSQL cluster runs alone.
set_tests_properties("ProcessPostgres.HealthFollowsTheDatabase"
                     "ProcessPostgres.AHungDatabaseFailsTheProbeButNotTheWebInterfaceOrTheShutdown"
                     PROPERTIES RUN_SERIAL TRUE)
