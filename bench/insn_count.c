/* A QEMU TCG plugin that counts the guest instructions a program executes,
 * exactly: each translated instruction adds one to a counter as it runs. At
 * exit it writes the count, in decimal, to the file given as outfile=PATH.
 *   qemu-arm -plugin bench/libinsn_count.so,outfile=/tmp/count PROGRAM
 * QEMU's plugin header is not packaged in Debian 12: the few declarations of
 * its API (version 1, QEMU 7.2) that this needs are written here. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef uint64_t qemu_plugin_id_t;
typedef struct qemu_info_t qemu_info_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void *userdata);

size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
struct qemu_plugin_insn *qemu_plugin_tb_get_insn(const struct qemu_plugin_tb *tb, size_t idx);
void qemu_plugin_register_vcpu_insn_exec_inline(struct qemu_plugin_insn *insn,
                                                enum qemu_plugin_op op, void *ptr, uint64_t imm);
void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void *userdata);

#define EXPORTED __attribute__((visibility("default")))

EXPORTED int qemu_plugin_version = 1;

/* One thread of the guest is counted right; the service has only one. */
static uint64_t executed;
static char outfile[4096];

static void translated(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
  (void)id;
  size_t count = qemu_plugin_tb_n_insns(tb);
  for (size_t i = 0; i < count; i++) {
    qemu_plugin_register_vcpu_insn_exec_inline(qemu_plugin_tb_get_insn(tb, i),
                                               QEMU_PLUGIN_INLINE_ADD_U64, &executed, 1);
  }
}

static void exiting(qemu_plugin_id_t id, void *userdata) {
  (void)id;
  (void)userdata;
  FILE *out = fopen(outfile, "w");
  if (out == NULL) return;
  fprintf(out, "%llu\n", (unsigned long long)executed);
  fclose(out);
}

EXPORTED int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc,
                                 char **argv) {
  (void)info;
  const char *prefix = "outfile=";
  for (int i = 0; i < argc; i++) {
    if (strncmp(argv[i], prefix, strlen(prefix)) == 0 &&
        strlen(argv[i]) - strlen(prefix) < sizeof outfile) {
      strcpy(outfile, argv[i] + strlen(prefix));
    }
  }
  if (outfile[0] == 0) {
    fprintf(stderr, "insn_count: outfile=PATH is required\n");
    return -1;
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, translated);
  qemu_plugin_register_atexit_cb(id, exiting, NULL);
  return 0;
}
