# Read by CTest after the discovered GoogleTest cases: the long ones join the
# label slow, so `ctest -LE slow` is a quick loop.
set_tests_properties(LinkforgeSimFiles.ConcurrentRunsNeverCorruptTheStore PROPERTIES LABELS slow)
