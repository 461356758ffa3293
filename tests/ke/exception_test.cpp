// Raised statuses and the guard macros, dispatched in the kernel's two
// phases: the filters are asked first, innermost first, before any finally
// block runs; then the exception unwinds to the block that took it. A raise
// that no filter takes stops the system with a report.
#include <string>

#include "kernel_fixture.h"
#include "platform/ex.h"
#include "platform/guard.h"
#include "platform/ke.h"
#include "platform/ob.h"

namespace exceptiontest {

// Exported routines, so that the reports can name them.

[[gnu::noinline]] void RaiseUnguarded() {
    ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
}

// A guard whose filter takes only what it expects.
[[gnu::noinline]] void RaiseUnexpected() {
    SEH_TRY {
        ExRaiseStatus(STATUS_ACCESS_VIOLATION);
    }
    SEH_EXCEPT(GetExceptionCode() == STATUS_INSUFFICIENT_RESOURCES ? EXCEPTION_EXECUTE_HANDLER
                                                                   : EXCEPTION_CONTINUE_SEARCH) {}
    SEH_END;
}

void RaiseInSystemThread(PVOID) {
    RaiseUnguarded();
}

[[gnu::noinline]] NTSTATUS ContinueAfterRaise() {
    NTSTATUS Caught = STATUS_SUCCESS;
    SEH_TRY {
        SEH_TRY {
            ExRaiseStatus(STATUS_INVALID_PARAMETER);
        }
        SEH_EXCEPT(EXCEPTION_CONTINUE_EXECUTION) {}
        SEH_END;
    }
    SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        Caught = GetExceptionCode();
    }
    SEH_END;
    return Caught;
}

} // namespace exceptiontest

namespace {

class ExceptionTest : public KernelTest {};

// A filter that notes that it ran and gives its answer.
LONG Note(std::string* Log, const char* What, LONG Answer) {
    *Log += What;
    return Answer;
}

TEST_F(ExceptionTest, FiltersRunInnermostFirstBeforeTheFinallyBlocksOfInnerFrames) {
    std::string Log;
    SEH_TRY {
        SEH_TRY {
            SEH_TRY_FINALLY {
                ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
            }
            SEH_FINALLY {
                Log += AbnormalTermination() ? " finally" : " finally(normal)";
            }
            SEH_END_FINALLY;
        }
        SEH_EXCEPT(Note(&Log, " inner-filter", EXCEPTION_CONTINUE_SEARCH)) {
            Log += " inner-handler";
        }
        SEH_END;
        Log += " after-inner";
    }
    SEH_EXCEPT(Note(&Log, " outer-filter", EXCEPTION_EXECUTE_HANDLER)) {
        Log += " outer-handler";
        Log += GetExceptionCode() == STATUS_INSUFFICIENT_RESOURCES ? "(code)" : "(wrong code)";
    }
    SEH_END;
    EXPECT_EQ(Log, " inner-filter outer-filter finally outer-handler(code)");
}

// What the filter sees: the state the inner finally block undoes is still
// there, as on the kernel (a filter that looks at what its routine holds).
TEST_F(ExceptionTest, FilterSeesWhatTheInnerFinallyBlockHasNotReleasedYet) {
    ERESOURCE Resource;
    ExInitializeResourceLite(&Resource);
    BOOLEAN HeldInFilter = FALSE;
    BOOLEAN HeldInHandler = TRUE;
    KeEnterCriticalRegion();
    SEH_TRY {
        SEH_TRY_FINALLY {
            ExAcquireResourceExclusiveLite(&Resource, TRUE);
            ExRaiseStatus(STATUS_INVALID_PARAMETER);
        }
        SEH_FINALLY {
            ExReleaseResourceLite(&Resource);
        }
        SEH_END_FINALLY;
    }
    SEH_EXCEPT(
        (HeldInFilter = ExIsResourceAcquiredExclusiveLite(&Resource), EXCEPTION_EXECUTE_HANDLER)) {
        HeldInHandler = ExIsResourceAcquiredExclusiveLite(&Resource);
    }
    SEH_END;
    KeLeaveCriticalRegion();
    ExDeleteResourceLite(&Resource);
    EXPECT_TRUE(HeldInFilter);
    EXPECT_FALSE(HeldInHandler);
}

// A filter that raises: the new exception is searched for outward of the
// block whose filter raised (neither that block nor those inside it take
// it), and the first exception is given up.
TEST_F(ExceptionTest, RaiseInsideAFilterGoesToTheBlocksOutsideIt) {
    std::string Log;
    NTSTATUS Outer = STATUS_SUCCESS;
    auto RaisingFilter = [](std::string* Log) -> LONG {
        *Log += " filter";
        ExRaiseStatus(STATUS_NO_MEMORY);
    };
    SEH_TRY {
        SEH_TRY {
            SEH_TRY {
                ExRaiseStatus(STATUS_INVALID_PARAMETER);
            }
            SEH_EXCEPT(Note(&Log, " innermost-filter", EXCEPTION_CONTINUE_SEARCH)) {
                Log += " innermost-handler";
            }
            SEH_END;
        }
        SEH_EXCEPT(RaisingFilter(&Log)) {
            Log += " raising-handler";
        }
        SEH_END;
    }
    SEH_EXCEPT(Note(&Log, " outer-filter", EXCEPTION_EXECUTE_HANDLER)) {
        Outer = GetExceptionCode();
    }
    SEH_END;
    EXPECT_EQ(Log, " innermost-filter filter outer-filter");
    EXPECT_EQ(Outer, STATUS_NO_MEMORY);
}

// The handler stands where the kernel's does: `break` and `continue` in it
// act on the loop around the guard, and the guard's body may end with
// SEH_LEAVE.
TEST_F(ExceptionTest, BreakAndContinueInAHandlerActOnTheEnclosingLoop) {
    int Passes = 0;
    int Continued = 0;
    for (int i = 0; i < 4; i++) {
        Passes++;
        SEH_TRY {
            if (i == 0) {
                SEH_LEAVE;
            }
            ExRaiseStatus(i == 1 ? STATUS_INVALID_PARAMETER : STATUS_NO_MEMORY);
        }
        SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
            if (GetExceptionCode() == STATUS_INVALID_PARAMETER) {
                Continued++;
                continue;
            }
            break;
        }
        SEH_END;
    }
    EXPECT_EQ(Passes, 3);
    EXPECT_EQ(Continued, 1);
}

TEST_F(ExceptionTest, ContinuingARaisedStatusIsReportedAndTheSearchGoesOn) {
    EXPECT_EQ(exceptiontest::ContinueAfterRaise(), STATUS_INVALID_PARAMETER);
    std::string Findings = Finish();
    EXPECT_TRUE(HasFinding(Findings, {"ExRaiseStatus: exception filter",
                                      "of the guard in exceptiontest::ContinueAfterRaise+0x",
                                      "answered EXCEPTION_CONTINUE_EXECUTION for status "
                                      "0xC000000D raised by exceptiontest::ContinueAfterRaise+0x"}))
        << Findings;
}

// Nothing takes the exception: the system stops where it was raised, with
// a report naming the status, the routine and the thread, and the bug
// check of an unhandled kernel-mode exception (or, in a system thread, of
// a system thread's).
TEST_F(ExceptionTest, RaiseThatNoFilterTakesStopsTheSystemWithAReport) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(exceptiontest::RaiseUnguarded(),
                 "Unhandled exception: status 0xC000009A raised by "
                 "exceptiontest::RaiseUnguarded\\+0x[0-9A-F]+ in thread [0-9]+ at PASSIVE_LEVEL "
                 "has no handler(.|\n)*STOP: 0x0000001E \\(0xC000009A,");
    EXPECT_DEATH(exceptiontest::RaiseUnexpected(),
                 "status 0xC0000005 raised by exceptiontest::RaiseUnexpected\\+0x[0-9A-F]+ .*has "
                 "no handler(.|\n)*STOP: 0x0000001E");
    EXPECT_DEATH(
        {
            HANDLE Handle = nullptr;
            PsCreateSystemThread(&Handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                 exceptiontest::RaiseInSystemThread, nullptr);
            ZwWaitForSingleObject(Handle, FALSE, nullptr);
        },
        "raised by exceptiontest::RaiseUnguarded\\+0x[0-9A-F]+ in system thread [0-9]+ "
        "(.|\n)*STOP: 0x0000007E");
}

} // namespace
