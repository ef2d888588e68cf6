/*
 * A minimal northbound service on libnorth, in C: a Modbus slave that
 * parses its mapping table, links the entries into its list, refreshes
 * them from the shared store for a few rounds and reads both cells out,
 * answers one lookup by name, and keeps its status file with one peer.
 *
 *   service TABLE STATUS_FILE [ROUNDS]
 *
 * A real service serves its protocol between the rounds; this one prints.
 * Build it against an installed libnorth with
 *   cc service.c $(pkg-config --cflags --libs north)
 */
#define _POSIX_C_SOURCE 200809L

#include "north.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* A point of this service: the entry and its protocol record together, so
 * one allocation holds both and entry.args points into it. */
struct point {
    mapping_table_entry entry;
    modbus_slave_args args;
};

struct service {
    json_t *table;
    struct point *points; /* one per table object, zero-filled */
    size_t count;
    north_link head; /* the list of the points that parsed */
};

/* Parses every object into its zero-filled point and links those that
 * parse at the end of the list, in table order. */
static int load_table(struct service *s, const char *path)
{
    json_error_t error;
    north_link *tail = &s->head;
    size_t i;

    s->table = json_load_file(path, 0, &error);
    if (s->table == NULL || !json_is_array(s->table)) {
        fprintf(stderr, "%s:%d: %s\n", path, error.line,
                s->table == NULL ? error.text : "not a JSON array");
        return -1;
    }
    s->count = json_array_size(s->table);
    s->points = calloc(s->count > 0 ? s->count : 1, sizeof *s->points);
    if (s->points == NULL)
        return -1;
    for (i = 0; i < s->count; ++i) {
        struct point *p = &s->points[i];
        p->entry.args = &p->args;
        if (north_parse_mapping_table(NORTH_PROTO_MODBUS_SLAVE, json_array_get(s->table, i),
                                      &p->entry) != 0) {
            fprintf(stderr, "object %zu skipped (see the log line above)\n", i);
            continue;
        }
        tail->next = &p->entry.next;
        tail = &p->entry.next;
    }
    return 0;
}

/* Prints one cell in its uniform form. */
static void print_cell(const mapping_table_entry *e, int which)
{
    int64_t integer = 0;
    double real = 0.0;

    switch (e->northDataType) {
    case NORTH_TYPE_STRING: {
        char *text;
        if (e->value[which].text == NULL) { /* no refresh has succeeded yet */
            printf("-");
            return;
        }
        text = malloc(e->valueLen + 1u);
        if (text == NULL)
            return;
        get_old_mapping_table_value(e, which, NULL, NULL, text);
        printf("\"%s\"", text);
        free(text);
        return;
    }
    case NORTH_TYPE_FLOAT:
    case NORTH_TYPE_DOUBLE:
        get_old_mapping_table_value(e, which, NULL, &real, NULL);
        printf("%g", real);
        return;
    default:
        get_old_mapping_table_value(e, which, &integer, NULL, NULL);
        printf("%" PRId64, integer);
        return;
    }
}

static void refresh_round(struct service *s, int round)
{
    const north_link *link;

    for (link = s->head.next; link != NULL; link = link->next) {
        mapping_table_entry *e = NORTH_ENTRY_OF(link);
        printf("round %d: %s.%s ", round, e->ctrlName, e->measureName);
        if (update_mapping_table_value(e) != 0) {
            printf("no record in the store\n");
            continue;
        }
        printf("value[0]=");
        print_cell(e, 0);
        printf(" value[1]=");
        print_cell(e, 1);
        printf("\n");
    }
}

/* Text points own the two buffers the refresh gave them. */
static void release(struct service *s)
{
    size_t i;

    for (i = 0; i < s->count; ++i)
        if (s->points[i].entry.northDataType == NORTH_TYPE_STRING) {
            free(s->points[i].entry.value[0].text);
            free(s->points[i].entry.value[1].text);
        }
    free(s->points);
    json_decref(s->table);
}

int main(int argc, char **argv)
{
    struct service s = {NULL, NULL, 0, {NULL}};
    const char *status_file;
    const mapping_table_entry *found;
    int rounds = 3, round, result = 0;

    if (argc < 3) {
        fprintf(stderr, "usage: %s TABLE STATUS_FILE [ROUNDS]\n", argv[0]);
        return 2;
    }
    status_file = argv[2];
    if (argc > 3)
        rounds = atoi(argv[3]);
    if (load_table(&s, argv[1]) != 0) {
        release(&s);
        return 1;
    }

    north_basic_status_create_file(status_file);
    /* A master connected; a real service does this in its accept handler. */
    if (north_basic_status_add_link(status_file, "127.0.0.1", 50211, 1, 1) != 0)
        result = 1;

    for (round = 1; round <= rounds; ++round) {
        const struct timespec interval = {1, 0};
        refresh_round(&s, round);
        if (round < rounds)
            nanosleep(&interval, NULL);
    }

    /* A request that names a point, as a protocol read would. */
    if (s.head.next != NULL) {
        const mapping_table_entry *first = NORTH_ENTRY_OF(s.head.next);
        found = find_mapping_table_by_name(&s.head, first->ctrlName, first->measureName);
        printf("lookup %s.%s: %s\n", first->ctrlName, first->measureName,
               found == first ? "found" : "not found");
    }

    if (north_basic_status_del_link(status_file, "127.0.0.1", 50211, 1) != 0)
        result = 1;
    north_basic_status_delte_file(status_file);
    release(&s);
    return result;
}
