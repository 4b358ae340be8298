// Attributes for clang's thread-safety analysis (-Wthread-safety): they let
// the compiler check that a member is only touched with its mutex held and
// that a function's lock contract is kept by its callers. Other compilers
// see nothing.
//
// Only code written against annotated types is checked: base::Mutex and its
// scoped locks below are; a plain std::mutex and std::lock_guard are not.
#pragma once

#if defined(__clang__)
#define ZV_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define ZV_THREAD_ATTRIBUTE(x)
#endif

// A type that is a lock ("mutex" in the compiler's messages).
#define CAPABILITY(x) ZV_THREAD_ATTRIBUTE(capability(x))
// A type whose object holds a lock from its construction to its end.
#define SCOPED_CAPABILITY ZV_THREAD_ATTRIBUTE(scoped_lockable)
// A member read and written only with the lock held.
#define GUARDED_BY(x) ZV_THREAD_ATTRIBUTE(guarded_by(x))
// A pointer (or smart pointer) whose target is touched only with the lock held.
#define PT_GUARDED_BY(x) ZV_THREAD_ATTRIBUTE(pt_guarded_by(x))
// Lock order, for the checks of -Wthread-safety-beta.
#define ACQUIRED_BEFORE(...) ZV_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ZV_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
// The caller holds the lock(s), and still does on return.
#define REQUIRES(...) ZV_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ZV_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
// The function takes the lock(s) and returns holding them.
#define ACQUIRE(...) ZV_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ZV_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
// The function lets go of lock(s) the caller held.
#define RELEASE(...) ZV_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ZV_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) ZV_THREAD_ATTRIBUTE(release_generic_capability(__VA_ARGS__))
// Takes the lock only when it returns the given value.
#define TRY_ACQUIRE(...) ZV_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// The caller must not hold the lock(s): the function takes them itself.
#define EXCLUDES(...) ZV_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// Tells the analysis the lock is held here (checked at run time, if at all).
#define ASSERT_CAPABILITY(x) ZV_THREAD_ATTRIBUTE(assert_capability(x))
// The function returns a reference to the lock it names.
#define RETURN_CAPABILITY(x) ZV_THREAD_ATTRIBUTE(lock_returned(x))
// The analysis skips this function: give the reason beside it.
#define NO_THREAD_SAFETY_ANALYSIS ZV_THREAD_ATTRIBUTE(no_thread_safety_analysis)
