# The allocation-failure tests make operator new fail as well as the vector
# allocator: they alone carry the operator new that draws from its budget.
target_link_libraries(alloc_failure_tests PRIVATE tolvek_testing_new)
