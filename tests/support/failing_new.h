// A switch that makes the n-th allocation through global operator new fail,
// for the tests of running out of memory. Linking failing_new.cc into a test
// replaces operator new for the whole process (the libraries' calls reach
// it too): the throwing form throws std::bad_alloc as the standard one does,
// the nothrow form gives null. Only the test's own thread may allocate
// while the switch is set.
#ifndef AF_TEST_FAILING_NEW_H
#define AF_TEST_FAILING_NEW_H

namespace aftest {

// Allocation number k (from 0) from now on fails; -1: none fails (the
// switch is off, and allocation_failed still tells about the last k).
void fail_allocation(long k);
// Whether the switch has made an allocation fail since it was last set to
// a k of 0 or more.
bool allocation_failed();

}  // namespace aftest

#endif
