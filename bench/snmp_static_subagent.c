/*
 * Baselines of the SNMP agent benchmark: minimal Net-SNMP AgentX
 * subagents serving N static Integer32 values at PREFIX.1 .. PREFIX.N,
 * with no store, no refresh and no status file.
 *
 *   snmp_static_subagent SOCKET N instances   one read-only int instance
 *                                             registered per value, the
 *                                             way Net-SNMP's examples
 *                                             register scalars
 *   snmp_static_subagent SOCKET N handler     the column registered as one
 *                                             subtree, one handler over
 *                                             the array
 *
 * PREFIX is 1.3.6.1.4.1.55555.9.1. It prints "ready" once the AgentX
 * session is open and runs until SIGTERM.
 */
// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/agent/agent_callbacks.h>
// clang-format on

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const oid prefix[] = {1, 3, 6, 1, 4, 1, 55555, 9, 1};
#define PREFIX_LEN (sizeof prefix / sizeof prefix[0])

static int *values;
static long count;
static volatile sig_atomic_t stop;

static void on_term(int sig)
{
    (void)sig;
    stop = 1;
}

static int on_connect(int major, int minor, void *server, void *client)
{
    (void)major, (void)minor, (void)server, (void)client;
    printf("ready\n");
    fflush(stdout);
    return 0;
}

/* GET and GETNEXT over values[]: PREFIX.k holds values[k - 1]. */
static int handle_array(netsnmp_mib_handler *handler, netsnmp_handler_registration *reg,
                        netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests)
{
    (void)handler, (void)reg;
    for (netsnmp_request_info *r = requests; r != NULL; r = r->next) {
        netsnmp_variable_list *vb = r->requestvb;
        int c =
            snmp_oid_compare(vb->name, PREFIX_LEN < vb->name_length ? PREFIX_LEN : vb->name_length,
                             prefix, PREFIX_LEN);
        long k = 0; /* the row the request names, 0 before the column */
        if (c > 0)
            k = count + 1;
        else if (c == 0 && vb->name_length > PREFIX_LEN)
            k = vb->name[PREFIX_LEN] > (oid)count ? count + 1 : (long)vb->name[PREFIX_LEN];
        if (reqinfo->mode == MODE_GET) {
            if (c != 0 || vb->name_length != PREFIX_LEN + 1 || k < 1 || k > count) {
                netsnmp_set_request_error(reqinfo, r, SNMP_NOSUCHINSTANCE);
                continue;
            }
        } else if (reqinfo->mode == MODE_GETNEXT) {
            if (!(r->inclusive && c == 0 && vb->name_length == PREFIX_LEN + 1))
                ++k; /* the row after the one named (or after its subtree) */
            if (k < 1)
                k = 1;
            if (k > count)
                continue;
            oid name[PREFIX_LEN + 1];
            memcpy(name, prefix, sizeof prefix);
            name[PREFIX_LEN] = (oid)k;
            snmp_set_var_objid(vb, name, PREFIX_LEN + 1);
        } else {
            continue;
        }
        long v = values[k - 1];
        snmp_set_var_typed_value(vb, ASN_INTEGER, &v, sizeof v);
    }
    return SNMP_ERR_NOERROR;
}

int main(int argc, char **argv)
{
    if (argc != 4 || (strcmp(argv[3], "instances") != 0 && strcmp(argv[3], "handler") != 0)) {
        fprintf(stderr, "usage: snmp_static_subagent SOCKET N instances|handler\n");
        return 2;
    }
    count = atol(argv[2]);
    values = calloc((size_t)count, sizeof *values);
    if (values == NULL || count < 1)
        return 2;
    for (long k = 0; k < count; ++k)
        values[k] = (int)(k * 7);

    setenv("MIBS", "", 0);
    snmp_enable_stderrlog();
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
    netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET, argv[1]);
    snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_START, on_connect, NULL);
    init_agent("snmp-static-subagent");
    if (strcmp(argv[3], "instances") == 0) {
        for (long k = 0; k < count; ++k) {
            oid name[PREFIX_LEN + 1];
            memcpy(name, prefix, sizeof prefix);
            name[PREFIX_LEN] = (oid)(k + 1);
            netsnmp_register_read_only_int_instance("static", name, PREFIX_LEN + 1, &values[k],
                                                    NULL);
        }
    } else {
        /* The column's prefix as one subtree: a range registration would
           become one subtree per row in Net-SNMP's registry. */
        netsnmp_register_handler(netsnmp_create_handler_registration(
            "static", handle_array, prefix, PREFIX_LEN, HANDLER_CAN_RONLY));
    }
    init_snmp("snmp-static-subagent");
    signal(SIGTERM, on_term);
    signal(SIGINT, on_term);
    while (!stop)
        agent_check_and_process(1);
    snmp_shutdown("snmp-static-subagent");
    free(values);
    return 0;
}
