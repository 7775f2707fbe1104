// A structured-exception frame around a call, which GCC cannot write in C++
// (it has no __try/__except): a thunk in assembly makes the call inside a
// frame whose handler is KelmContainedHandler below. On the handler's
// first pass for a code that it contains it unwinds the frames inside (the
// system calls their handlers for the unwind) and makes the thunk return as
// if the call had ended, with the code as its result. It declines every
// other exception and every unwinding pass, so that code inside the call
// handles its own exceptions as before, and the rest goes on outward.
//
// 64-bit Windows finds handlers through the image's unwind tables: the
// thunk declares its handler with .seh_handler, and the handler ends the
// call with RtlUnwindEx to a label in the thunk, whose registers the
// unwind restores. 32-bit Windows keeps a chain of registration records on
// the stack, starting at fs:[0]: the thunk puts one there around the call,
// and after RtlUnwind has run the inner handlers, the handler sets the
// stack back to that record and leaves through the thunk's epilogue, which
// restores the registers that the thunk saved.
//
// C++ destructors of frames built by a MinGW-w64 GCC (the host's, inside
// the call) are not run by that unwind: GCC's handler runs them only for
// its own exception codes. Visual C++ and Object Pascal frames run theirs.
// The exception's object, where there is one, is not freed: only its own
// runtime's handler could.
#include "platform/ContainedCall.h"

#include <windows.h>

namespace {

// Codes that software raises of its own accord: the customer bit set
// (Visual C++'s 0xE06D7363, .NET's 0xE0434352), or the success severity,
// which the system never raises (Object Pascal's 0x0EEDFADE). The system's
// own codes, informational, warning or error without the customer bit,
// report a fault in the code that ran (an access violation, a stack
// overflow, an illegal instruction, a breakpoint), after which the host's
// memory may be corrupt; they are not contained.
//
// Nor are GCC's own codes, 0x20474343 and the two beside it (64-bit
// MinGW-w64 throws, unwinds and forces an unwind with them): the module's
// C++ runtime takes such an exception, also one thrown by another copy of
// that runtime (a host built with MinGW-w64), through the handlers of the
// module's own frames, as on POSIX systems, running the thrower's
// destructors and giving its text; and the unwind of one of them raises
// 0x21474343 through this frame, which must pass.
bool IsContained(DWORD Code) noexcept
{
    constexpr DWORD CustomerBit = 0x20000000u;
    constexpr DWORD SeverityBits = 0xC0000000u;
    constexpr DWORD GccCodeMask = 0x20FFFFFFu; // all but the severity and GCC's kind
    constexpr DWORD GccCode = 0x20474343u;     // the customer bit and "GCC"
    if ((Code & GccCodeMask) == GccCode)
        return false;
    return (Code & CustomerBit) != 0 || (Code & SeverityBits) == 0;
}

// The thunk's result: 0 when the call returned, ContainedMark and the code
// when an exception ended it.
constexpr uint64_t ContainedMark = uint64_t{1} << 32;

} // namespace

extern "C" {

// The thunk: Function(Context) inside the frame; the result as above.
uint64_t KelmContainedCall(kelm::TContainedFunction Function, void *Context);

#if defined(__x86_64__)
// Where the unwind resumes the thunk, with the result in RAX.
extern const char KelmContainedResume[];
#else
// Sets the stack to the thunk's registration record Record and returns
// from the thunk with ContainedMark and Code as its result.
[[noreturn]] void KelmContainedResume(void *Record, DWORD Code);
#endif

// The thunk frame's handler (both builds: the first argument is the
// exception, the second the frame, the last the system's dispatch record).
EXCEPTION_DISPOSITION KelmContainedHandler(EXCEPTION_RECORD *Record, void *EstablisherFrame, CONTEXT *Context,
                                           void *Dispatch)
{
    if ((Record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0 ||
        !IsContained(Record->ExceptionCode))
        return ExceptionContinueSearch;
    const DWORD Code = Record->ExceptionCode;
#if defined(__x86_64__)
    // No exception record: the unwind carries STATUS_UNWIND, whose
    // unwinding pass every runtime's handler takes as an unwind of its own
    // frames (GCC's leaves them alone).
    ::RtlUnwindEx(EstablisherFrame, const_cast<char *>(KelmContainedResume), nullptr,
                  reinterpret_cast<void *>(ContainedMark | Code), Context,
                  static_cast<DISPATCHER_CONTEXT *>(Dispatch)->HistoryTable);
#else
    (void)Context;
    (void)Dispatch;
    // Runs the handlers of the records inside this one for the unwind and
    // takes them off the chain; returns here.
    ::RtlUnwind(EstablisherFrame, nullptr, nullptr, nullptr);
    KelmContainedResume(EstablisherFrame, Code);
#endif
    return ExceptionContinueSearch; // not reached
}

} // extern "C"

#if defined(__x86_64__)
// RCX: Function, RDX: Context. The frame: RBP saved, 32 bytes of the
// callee's home space; the handler covers the whole thunk.
asm(R"(
    .text
    .p2align 4
    .globl KelmContainedCall
    .def KelmContainedCall; .scl 2; .type 32; .endef
    .seh_proc KelmContainedCall
KelmContainedCall:
    pushq %rbp
    .seh_pushreg %rbp
    movq %rsp, %rbp
    .seh_setframe %rbp, 0
    subq $32, %rsp
    .seh_stackalloc 32
    .seh_endprologue
    .seh_handler KelmContainedHandler, @except
    movq %rcx, %rax
    movq %rdx, %rcx
    callq *%rax
    xorl %eax, %eax
    .globl KelmContainedResume
KelmContainedResume:
    addq $32, %rsp
    popq %rbp
    retq
    .seh_endproc
)");
#else
// cdecl: [EBP+8] Function, [EBP+12] Context. The registration record,
// at EBP-24: the next record, the handler, and this frame's EBP for the
// resume; EBX, ESI and EDI saved above it. The result in EDX:EAX.
asm(R"(
    .text
    .p2align 4
    .globl _KelmContainedCall
    .def _KelmContainedCall; .scl 2; .type 32; .endef
_KelmContainedCall:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    pushl %ebp
    pushl $_KelmContainedHandler
    pushl %fs:0
    movl %esp, %fs:0
    pushl 12(%ebp)
    call *8(%ebp)
    leal -24(%ebp), %esp
    xorl %eax, %eax
    xorl %edx, %edx
KelmContainedLeave:
    popl %ecx
    movl %ecx, %fs:0
    addl $8, %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret

    .globl _KelmContainedResume
    .def _KelmContainedResume; .scl 2; .type 32; .endef
_KelmContainedResume:
    movl 8(%esp), %eax
    movl 4(%esp), %esp
    movl 8(%esp), %ebp
    movl $1, %edx
    jmp KelmContainedLeave
)");
#endif

namespace kelm {

bool CallContained(TContainedFunction Function, void *Context, uint32_t &Code)
{
    const uint64_t Result = KelmContainedCall(Function, Context);
    if ((Result & ContainedMark) == 0)
        return true;
    Code = static_cast<uint32_t>(Result);
    return false;
}

} // namespace kelm
