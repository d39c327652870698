/* A stand-in for dxva2.dll, loaded from the program's folder: display monitors, physical
 * monitors and their brightness as the file dxva2-double.txt beside it describes them,
 * and every call that reads or changes a monitor appended to dxva2-double.log there.
 *
 * The file has one item per line:
 *   display <handle> [count-fail | records-fail]
 *   monitor <handle> <minimum> <current> <maximum> <description>
 *   monitor <handle> no-range <description>
 * A monitor belongs to the display above it; handles are decimal; the description is
 * UTF-8, the rest of the line.
 *
 * A failed call leaves an error code for GetLastError, as dxva2 does: an unknown or closed
 * handle, a count that is not the display's, a monitor that gives no range (its DDC/CI
 * luminance unsupported), a failing display (a device that does not work).
 *
 * A test program that has the double beside it sets its monitors with dxva2DoubleLoad
 * (the file's text) and reads a monitor's level with dxva2DoubleCurrent.
 *
 * The display monitors come from user32's EnumDisplayMonitors, which this DLL cannot
 * stand in for by name; so when it is loaded it points the program's imports of that
 * function and of GetMonitorInfoW at its own, which list the displays of the file and
 * name the N-th of them \\.\DISPLAY<N>. The exports are named in dxva2_double.def. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#define DOUBLE_MAX_DISPLAYS 16
#define DOUBLE_MAX_MONITORS 64
#define DESCRIPTION_SIZE 128

/* dxva2's codes (winerror.h of the Windows SDK) for what a monitor does not do. */
#define DOUBLE_ERROR_VCP_NOT_SUPPORTED 0xC0262584u
#define DOUBLE_ERROR_INVALID_PHYSICAL_MONITOR_HANDLE 0xC026258Cu

typedef struct {
  HANDLE handle;
  int hasRange;
  DWORD minimum, current, maximum;
  WCHAR description[DESCRIPTION_SIZE];
  int open;
} Monitor;

typedef struct {
  HMONITOR handle;
  int countFails, recordsFail;
  int first, count; /* its monitors in g_monitors */
} Display;

typedef struct {
  HANDLE hPhysicalMonitor;
  WCHAR szPhysicalMonitorDescription[DESCRIPTION_SIZE];
} PhysicalMonitor;

static Display g_displays[DOUBLE_MAX_DISPLAYS];
static int g_displayCount;
static Monitor g_monitors[DOUBLE_MAX_MONITORS];
static int g_monitorCount;
static char g_logPath[MAX_PATH + 32];

static void journal(const char* format, ...) {
  FILE* log = fopen(g_logPath, "ab");
  if (!log) return;
  va_list args;
  va_start(args, format);
  vfprintf(log, format, args);
  va_end(args);
  fputs("\n", log);
  fclose(log);
}

static unsigned low32(HANDLE handle) { return (unsigned)((ULONG_PTR)handle & 0xFFFFFFFFu); }

static void parseLine(char* line) {
  line[strcspn(line, "\r\n")] = '\0';
  char* rest = NULL;
  if (strncmp(line, "display ", 8) == 0 && g_displayCount < DOUBLE_MAX_DISPLAYS) {
    Display* d = &g_displays[g_displayCount++];
    d->handle = (HMONITOR)(ULONG_PTR)strtoull(line + 8, &rest, 10);
    d->countFails = strstr(rest, "count-fail") != NULL;
    d->recordsFail = strstr(rest, "records-fail") != NULL;
    d->first = g_monitorCount;
  } else if (strncmp(line, "monitor ", 8) == 0 && g_displayCount > 0 &&
             g_monitorCount < DOUBLE_MAX_MONITORS) {
    Monitor* m = &g_monitors[g_monitorCount++];
    m->handle = (HANDLE)(ULONG_PTR)strtoull(line + 8, &rest, 10);
    while (*rest == ' ') ++rest;
    if (strncmp(rest, "no-range ", 9) == 0) {
      rest += 9;
    } else {
      m->hasRange = 1;
      m->minimum = strtoul(rest, &rest, 10);
      m->current = strtoul(rest, &rest, 10);
      m->maximum = strtoul(rest, &rest, 10);
      while (*rest == ' ') ++rest;
    }
    /* The whole array is filled when the text is long enough, without a NUL. */
    WCHAR wide[DESCRIPTION_SIZE + 64] = {0};
    MultiByteToWideChar(CP_UTF8, 0, rest, -1, wide, DESCRIPTION_SIZE + 63);
    memcpy(m->description, wide, sizeof m->description);
    g_displays[g_displayCount - 1].count++;
  }
}

static void parseText(const char* text) {
  g_displayCount = 0;
  g_monitorCount = 0;
  memset(g_displays, 0, sizeof g_displays);
  memset(g_monitors, 0, sizeof g_monitors);
  char line[1024];
  while (*text) {
    size_t n = strcspn(text, "\n");
    size_t kept = n < sizeof line - 1 ? n : sizeof line - 1;
    memcpy(line, text, kept);
    line[kept] = '\0';
    parseLine(line);
    text += n;
    if (*text == '\n') ++text;
  }
}

static void load(HINSTANCE self) {
  char path[MAX_PATH + 32];
  DWORD n = GetModuleFileNameA(self, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  char* slash = strrchr(path, '\\');
  if (!slash) return;
  strcpy(slash + 1, "dxva2-double.log");
  strcpy(g_logPath, path);
  strcpy(slash + 1, "dxva2-double.txt");
  FILE* file = fopen(path, "rb");
  if (!file) return;
  char line[1024];
  while (fgets(line, sizeof line, file)) parseLine(line);
  fclose(file);
}

/* The monitors of the file's text, instead of those read when the DLL was loaded. */
void WINAPI dxva2DoubleLoad(const char* text) { parseText(text); }

/* The level a monitor holds now, or 0xFFFFFFFF when no monitor has the handle. */
DWORD WINAPI dxva2DoubleCurrent(HANDLE handle) {
  for (int i = 0; i < g_monitorCount; ++i)
    if (g_monitors[i].handle == handle) return g_monitors[i].current;
  return 0xFFFFFFFFu;
}

/* Fails a call with `code` for GetLastError. */
static BOOL fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

static Display* findDisplay(HMONITOR handle) {
  for (int i = 0; i < g_displayCount; ++i)
    if (g_displays[i].handle == handle) return &g_displays[i];
  return NULL;
}

static Monitor* findOpen(HANDLE handle) {
  for (int i = 0; i < g_monitorCount; ++i)
    if (g_monitors[i].handle == handle && g_monitors[i].open) return &g_monitors[i];
  return NULL;
}

BOOL WINAPI doubleEnumDisplayMonitors(HDC dc, LPCRECT clip, MONITORENUMPROC proc, LPARAM data) {
  (void)clip;
  for (int i = 0; i < g_displayCount; ++i) {
    RECT rect = {i * 1920, 0, (i + 1) * 1920, 1080};
    if (!proc(g_displays[i].handle, dc, &rect, data)) break;
  }
  return TRUE;
}

/* A display of the file: its place, its device name \\.\DISPLAY<N> with N from 1. */
BOOL WINAPI doubleGetMonitorInfoW(HMONITOR monitor, LPMONITORINFO info) {
  for (int i = 0; i < g_displayCount; ++i) {
    if (g_displays[i].handle != monitor) continue;
    if (!info || info->cbSize < sizeof(MONITORINFO)) return fail(ERROR_INVALID_PARAMETER);
    RECT rect = {i * 1920, 0, (i + 1) * 1920, 1080};
    info->rcMonitor = rect;
    info->rcWork = rect;
    info->dwFlags = i == 0 ? MONITORINFOF_PRIMARY : 0;
    if (info->cbSize >= sizeof(MONITORINFOEXW))
      _snwprintf(((MONITORINFOEXW*)info)->szDevice, CCHDEVICENAME, L"\\\\.\\DISPLAY%d", i + 1);
    return TRUE;
  }
  return fail(ERROR_INVALID_MONITOR_HANDLE);
}

BOOL WINAPI GetNumberOfPhysicalMonitorsFromHMONITOR(HMONITOR monitor, LPDWORD count) {
  Display* d = findDisplay(monitor);
  if (!d) return fail(ERROR_INVALID_HANDLE);
  if (d->countFails) return fail(ERROR_GEN_FAILURE);
  *count = (DWORD)d->count;
  return TRUE;
}

BOOL WINAPI GetPhysicalMonitorsFromHMONITOR(HMONITOR monitor, DWORD size,
                                            PhysicalMonitor* records) {
  Display* d = findDisplay(monitor);
  if (!d) return fail(ERROR_INVALID_HANDLE);
  if (d->recordsFail) return fail(ERROR_GEN_FAILURE);
  if (size != (DWORD)d->count) return fail(ERROR_INVALID_PARAMETER);
  for (int i = 0; i < d->count; ++i) {
    Monitor* m = &g_monitors[d->first + i];
    records[i].hPhysicalMonitor = m->handle;
    memcpy(records[i].szPhysicalMonitorDescription, m->description, sizeof m->description);
    m->open = 1;
  }
  return TRUE;
}

BOOL WINAPI DestroyPhysicalMonitors(DWORD size, PhysicalMonitor* records) {
  char text[1024];
  int at = snprintf(text, sizeof text, "DestroyPhysicalMonitors %lu", (unsigned long)size);
  BOOL ok = TRUE;
  for (DWORD i = 0; i < size && at < (int)sizeof text - 32; ++i) {
    Monitor* m = findOpen(records[i].hPhysicalMonitor);
    at += snprintf(text + at, sizeof text - at, " 0x%X%s", low32(records[i].hPhysicalMonitor),
                   m ? "" : " (not open)");
    if (m)
      m->open = 0;
    else
      ok = FALSE;
  }
  journal("%s", text);
  return ok ? TRUE : fail(DOUBLE_ERROR_INVALID_PHYSICAL_MONITOR_HANDLE);
}

BOOL WINAPI GetMonitorBrightness(HANDLE monitor, LPDWORD minimum, LPDWORD current,
                                 LPDWORD maximum) {
  Monitor* m = findOpen(monitor);
  journal("GetMonitorBrightness 0x%X%s", low32(monitor), m ? "" : " (not open)");
  if (!m) return fail(DOUBLE_ERROR_INVALID_PHYSICAL_MONITOR_HANDLE);
  if (!m->hasRange) return fail(DOUBLE_ERROR_VCP_NOT_SUPPORTED);
  *minimum = m->minimum;
  *current = m->current;
  *maximum = m->maximum;
  return TRUE;
}

BOOL WINAPI SetMonitorBrightness(HANDLE monitor, DWORD brightness) {
  Monitor* m = findOpen(monitor);
  journal("SetMonitorBrightness 0x%X %lu%s", low32(monitor), (unsigned long)brightness,
          m ? "" : " (not open)");
  if (!m) return fail(DOUBLE_ERROR_INVALID_PHYSICAL_MONITOR_HANDLE);
  if (!m->hasRange) return fail(DOUBLE_ERROR_VCP_NOT_SUPPORTED);
  if (brightness > m->maximum) return fail(ERROR_INVALID_PARAMETER);
  m->current = brightness;
  return TRUE;
}

/* Points the program's imports of user32's EnumDisplayMonitors and GetMonitorInfoW at
 * ours. */
static void redirectEnumeration(void) {
  BYTE* base = (BYTE*)GetModuleHandleW(NULL);
  IMAGE_NT_HEADERS* nt = (IMAGE_NT_HEADERS*)(base + ((IMAGE_DOS_HEADER*)base)->e_lfanew);
  IMAGE_DATA_DIRECTORY* dir = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir->Size == 0) return;
  for (IMAGE_IMPORT_DESCRIPTOR* imp = (IMAGE_IMPORT_DESCRIPTOR*)(base + dir->VirtualAddress);
       imp->Name; ++imp) {
    if (_stricmp((const char*)(base + imp->Name), "user32.dll") != 0) continue;
    IMAGE_THUNK_DATA* names = (IMAGE_THUNK_DATA*)(base + imp->OriginalFirstThunk);
    IMAGE_THUNK_DATA* slots = (IMAGE_THUNK_DATA*)(base + imp->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      IMAGE_IMPORT_BY_NAME* name = (IMAGE_IMPORT_BY_NAME*)(base + names->u1.AddressOfData);
      ULONG_PTR ours = 0;
      if (strcmp((const char*)name->Name, "EnumDisplayMonitors") == 0)
        ours = (ULONG_PTR)&doubleEnumDisplayMonitors;
      else if (strcmp((const char*)name->Name, "GetMonitorInfoW") == 0)
        ours = (ULONG_PTR)&doubleGetMonitorInfoW;
      if (!ours) continue;
      DWORD old;
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old);
      slots->u1.Function = ours;
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
    }
  }
}

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    load(self);
    redirectEnumeration();
  }
  return TRUE;
}
