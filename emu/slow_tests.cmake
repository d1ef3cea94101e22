# Read by CTest after the discovered GoogleTest cases: the built-in scenario
# set joins the label slow with the whole-matrix shards.
set_tests_properties(Equivalence.VolumeImageMatchesHostBuildOnEveryScenario PROPERTIES LABELS slow)
