/* The tests' fbclient.dll, a Winelib library: each export takes a Windows
 * program's call and makes the same call of the Linux Firebird client of
 * the same bits, libfbclient.so.2, which reaches the tests' server over
 * loopback. Nothing is translated: handles, status vectors, XSQLDA and
 * XSQLVAR have the same layout in both.
 *
 * 32 bits: the exports are stdcall (isc_start_transaction cdecl), the
 * Linux client cdecl. A Windows caller aligns the stack to 4 bytes only,
 * and the Linux client is built for 16: every export realigns its frame
 * before calling on.
 * 64 bits: the exports take Microsoft's calling convention, the Linux
 * client System V's; isc_start_transaction reads its variable arguments
 * as Microsoft's convention passes them. */
#include <stdarg.h>
#include <stdint.h>

/* The Linux client's declarations, made here: ibase.h chooses its calling
 * conventions by _WIN32, which winegcc defines, and would declare these
 * functions stdcall. On Linux every one of them is cdecl. */
typedef intptr_t fb_status; /* ISC_STATUS */
#if defined(__x86_64__)
typedef unsigned int fb_handle; /* FB_API_HANDLE of a 64-bit client */
#else
typedef void *fb_handle; /* FB_API_HANDLE of a 32-bit client */
#endif
typedef struct fb_xsqlda fb_xsqlda;

/* One entry of isc_start_multiple's vector (the client's TEB). */
typedef struct {
    fb_handle *db;
    int tpb_length;
    const char *tpb;
} fb_teb;

extern fb_status isc_attach_database(fb_status *, short, const char *, fb_handle *, short, const char *);
extern fb_status isc_detach_database(fb_status *, fb_handle *);
extern fb_status isc_database_info(fb_status *, fb_handle *, short, const char *, short, char *);
extern fb_status isc_start_multiple(fb_status *, fb_handle *, short, void *);
extern fb_status isc_commit_transaction(fb_status *, fb_handle *);
extern fb_status isc_rollback_transaction(fb_status *, fb_handle *);
extern fb_status isc_dsql_allocate_statement(fb_status *, fb_handle *, fb_handle *);
extern fb_status isc_dsql_prepare(fb_status *, fb_handle *, fb_handle *, unsigned short, const char *,
                                  unsigned short, fb_xsqlda *);
extern fb_status isc_dsql_describe(fb_status *, fb_handle *, unsigned short, fb_xsqlda *);
extern fb_status isc_dsql_execute(fb_status *, fb_handle *, fb_handle *, unsigned short, const fb_xsqlda *);
extern fb_status isc_dsql_fetch(fb_status *, fb_handle *, unsigned short, const fb_xsqlda *);
extern fb_status isc_dsql_free_statement(fb_status *, fb_handle *, unsigned short);
extern int32_t fb_interpret(char *, unsigned int, const fb_status **); /* ISC_LONG: 32 bits on both */
extern int32_t isc_interprete(char *, fb_status **);
extern fb_status fb_cancel_operation(fb_status *, fb_handle *, unsigned short);

/* Wine's headers are not included: they would define cdecl as a macro. */
#if defined(__x86_64__)
#define BRIDGE_STDCALL __attribute__((__ms_abi__))
#define BRIDGE_CDECL __attribute__((__ms_abi__))
typedef __builtin_ms_va_list bridge_va_list;
#define bridge_va_start(list, last) __builtin_ms_va_start(list, last)
#define bridge_va_end(list) __builtin_ms_va_end(list)
#else
#define BRIDGE_STDCALL __attribute__((__stdcall__, __force_align_arg_pointer__))
#define BRIDGE_CDECL __attribute__((__cdecl__, __force_align_arg_pointer__))
typedef va_list bridge_va_list;
#define bridge_va_start(list, last) va_start(list, last)
#define bridge_va_end(list) va_end(list)
#endif

/* The most databases one isc_start_transaction call may name, as the
 * client's own limit for isc_start_multiple. */
#define BRIDGE_MAX_TEB 16

/* isc_status_vector for an argument error: isc_arg_gds, isc_bad_teb_form
 * (335544885), isc_arg_end. */
static void bridge_bad_teb(fb_status *status)
{
    if (status == 0)
        return;
    status[0] = 1;
    status[1] = 335544885;
    status[2] = 0;
}

fb_status BRIDGE_STDCALL bridge_isc_attach_database(fb_status *status, short name_length, const char *name,
                                                    fb_handle *db, short dpb_length, const char *dpb)
{
    return isc_attach_database(status, name_length, name, db, dpb_length, dpb);
}

fb_status BRIDGE_STDCALL bridge_isc_detach_database(fb_status *status, fb_handle *db)
{
    return isc_detach_database(status, db);
}

fb_status BRIDGE_STDCALL bridge_isc_database_info(fb_status *status, fb_handle *db, short items_length,
                                                  const char *items, short buffer_length, char *buffer)
{
    return isc_database_info(status, db, items_length, items, buffer_length, buffer);
}

fb_status BRIDGE_STDCALL bridge_isc_start_multiple(fb_status *status, fb_handle *tr, short count, void *vector)
{
    return isc_start_multiple(status, tr, count, vector);
}

/* The variable arguments are count triples (database handle address, TPB
 * length, TPB address), the same as isc_start_multiple's vector. */
fb_status BRIDGE_CDECL bridge_isc_start_transaction(fb_status *status, fb_handle *tr, short count, ...)
{
    fb_teb vector[BRIDGE_MAX_TEB];
    bridge_va_list args;
    short i;

    if (count <= 0 || count > BRIDGE_MAX_TEB) {
        bridge_bad_teb(status);
        return status != 0 ? status[1] : 335544885;
    }
    bridge_va_start(args, count);
    for (i = 0; i < count; ++i) {
        vector[i].db = va_arg(args, fb_handle *);
        vector[i].tpb_length = (short)va_arg(args, int);
        vector[i].tpb = va_arg(args, const char *);
    }
    bridge_va_end(args);
    return isc_start_multiple(status, tr, count, vector);
}

fb_status BRIDGE_STDCALL bridge_isc_commit_transaction(fb_status *status, fb_handle *tr)
{
    return isc_commit_transaction(status, tr);
}

fb_status BRIDGE_STDCALL bridge_isc_rollback_transaction(fb_status *status, fb_handle *tr)
{
    return isc_rollback_transaction(status, tr);
}

fb_status BRIDGE_STDCALL bridge_isc_dsql_allocate_statement(fb_status *status, fb_handle *db, fb_handle *stmt)
{
    return isc_dsql_allocate_statement(status, db, stmt);
}

fb_status BRIDGE_STDCALL bridge_isc_dsql_prepare(fb_status *status, fb_handle *tr, fb_handle *stmt,
                                                 unsigned short length, const char *text, unsigned short dialect,
                                                 fb_xsqlda *sqlda)
{
    return isc_dsql_prepare(status, tr, stmt, length, text, dialect, sqlda);
}

fb_status BRIDGE_STDCALL bridge_isc_dsql_describe(fb_status *status, fb_handle *stmt, unsigned short version,
                                                  fb_xsqlda *sqlda)
{
    return isc_dsql_describe(status, stmt, version, sqlda);
}

fb_status BRIDGE_STDCALL bridge_isc_dsql_execute(fb_status *status, fb_handle *tr, fb_handle *stmt,
                                                 unsigned short version, const fb_xsqlda *sqlda)
{
    return isc_dsql_execute(status, tr, stmt, version, sqlda);
}

fb_status BRIDGE_STDCALL bridge_isc_dsql_fetch(fb_status *status, fb_handle *stmt, unsigned short version,
                                               const fb_xsqlda *sqlda)
{
    return isc_dsql_fetch(status, stmt, version, sqlda);
}

fb_status BRIDGE_STDCALL bridge_isc_dsql_free_statement(fb_status *status, fb_handle *stmt, unsigned short option)
{
    return isc_dsql_free_statement(status, stmt, option);
}

int32_t BRIDGE_STDCALL bridge_fb_interpret(char *buffer, unsigned int length, const fb_status **status)
{
    return fb_interpret(buffer, length, status);
}

int32_t BRIDGE_STDCALL bridge_isc_interprete(char *buffer, fb_status **status)
{
    return isc_interprete(buffer, status);
}

fb_status BRIDGE_STDCALL bridge_fb_cancel_operation(fb_status *status, fb_handle *db, unsigned short option)
{
    return fb_cancel_operation(status, db, option);
}
