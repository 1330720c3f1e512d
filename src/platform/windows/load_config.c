/* The program's load configuration. Its DependentLoadFlags make Windows (10 1607 and later) load
 * the DLLs the program imports from System32 only: CRYPT32, IPHLPAPI, MSWSOCK, Secur32, WTSAPI32
 * and the others are no KnownDLLs, so a file of that name beside the program would otherwise
 * be loaded first. GNU ld leaves the PE's load-configuration directory empty, so the build
 * points it at this record after linking (cmake/dependent_load_flags.py). */
#include <stddef.h>
#include <windows.h>

/* The x64 layout up to GuardFlags, as the Windows 8.1 and later loaders read it. */
typedef struct {
  DWORD Size;
  DWORD TimeDateStamp;
  WORD MajorVersion;
  WORD MinorVersion;
  DWORD GlobalFlagsClear;
  DWORD GlobalFlagsSet;
  DWORD CriticalSectionDefaultTimeout;
  ULONGLONG DeCommitFreeBlockThreshold;
  ULONGLONG DeCommitTotalFreeThreshold;
  ULONGLONG LockPrefixTable;
  ULONGLONG MaximumAllocationSize;
  ULONGLONG VirtualMemoryThreshold;
  ULONGLONG ProcessAffinityMask;
  DWORD ProcessHeapFlags;
  WORD CSDVersion;
  WORD DependentLoadFlags;
  ULONGLONG EditList;
  ULONGLONG SecurityCookie;
  ULONGLONG SEHandlerTable;
  ULONGLONG SEHandlerCount;
  ULONGLONG GuardCFCheckFunctionPointer;
  ULONGLONG GuardCFDispatchFunctionPointer;
  ULONGLONG GuardCFFunctionTable;
  ULONGLONG GuardCFFunctionCount;
  DWORD GuardFlags;
} VelonLoadConfig;

_Static_assert(offsetof(VelonLoadConfig, DependentLoadFlags) == 0x4E, "DependentLoadFlags is at 0x4E");
_Static_assert(sizeof(VelonLoadConfig) == 0x98, "the record the loader reads");

__attribute__((used)) const VelonLoadConfig _load_config_used = {
    .Size = sizeof(VelonLoadConfig),
    .DependentLoadFlags = LOAD_LIBRARY_SEARCH_SYSTEM32,
};
