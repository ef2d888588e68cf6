// north store: the host shared store as the acquisition side fills it, and
// one record read back the way the library reads it.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "host/host_store.h"
#include "shared_hash_file.h"
#include "tool.h"

namespace north::tool
{

store_session::store_session(const std::string &dir)
{
    if (const int rc = north_store_open(dir.empty() ? nullptr : dir.c_str()); rc != 0)
        throw tool_error(exit_failed, "cannot open the store" + (dir.empty() ? "" : " in " + dir) +
                                          ": " + north_store_strerror(rc));
}

store_session::~store_session()
{
    north_store_close();
}

CLI::Option *add_store_option(CLI::App *command, std::string &target)
{
    return command->add_option("--store", target,
                               "Store directory (default: $" NORTH_HOST_STORE_ENV
                               ", else " NORTH_HOST_STORE_DEFAULT_DIR ")");
}

namespace
{

struct store_settings {
    std::string dir;
    std::string key;
    std::string text0;
    std::string text1;
    bool text1_given = false;
    unsigned flag = 0;
    std::uint32_t word = 0;
    std::string prefix;
};

struct free_fn {
    void operator()(char *text) const { std::free(text); }
};
using store_text = std::unique_ptr<char, free_fn>;

int put(const store_settings &s)
{
    const store_session store(s.dir);
    const std::string &text1 = s.text1_given ? s.text1 : s.text0;
    if (const int rc = north_store_put(s.key.c_str(), static_cast<std::uint8_t>(s.flag), s.word,
                                       s.text0.c_str(), text1.c_str());
        rc != 0)
        throw tool_error(exit_failed, "cannot put " + s.key + ": " + north_store_strerror(rc));
    return exit_ok;
}

int get(const store_settings &s)
{
    const store_session store(s.dir);
    store_value_header header{};
    char *texts[2] = {nullptr, nullptr};
    if (const int rc = shf_get_key_value(s.key.c_str(), &header, texts); rc != 0)
        throw tool_error(exit_failed, "no record for " + s.key + ": " + north_store_strerror(rc));
    const store_text text0(texts[0]), text1(texts[1]);
    // Header members are unaligned in the packed record: copied out first.
    const unsigned flag = header.flag;
    const std::uint32_t word = header.word, len0 = header.text0_len, len1 = header.text1_len;
    std::printf("key    %s\nflag   %u\nword   %u\ntext0  %s (length %u)\ntext1  %s (length %u)\n",
                s.key.c_str(), flag, word, quote_text(text0.get()).c_str(), len0,
                quote_text(text1.get()).c_str(), len1);
    return exit_ok;
}

int list(const store_settings &s)
{
    const store_session store(s.dir);
    const auto print_key = [](void *, const char *key, std::size_t len) {
        std::printf("%.*s\n", static_cast<int>(len), key);
        return 0;
    };
    if (const int rc = north_store_list(s.prefix.c_str(), print_key, nullptr); rc != 0)
        throw tool_error(exit_failed,
                         std::string("cannot list the store: ") + north_store_strerror(rc));
    return exit_ok;
}

int remove(const store_settings &s)
{
    const store_session store(s.dir);
    if (const int rc = north_store_delete(s.key.c_str()); rc != 0)
        throw tool_error(exit_failed, "cannot remove " + s.key + ": " + north_store_strerror(rc));
    return exit_ok;
}

} // namespace

void add_store_command(CLI::App &app, command_table &commands, const tool_options &)
{
    auto s = std::make_shared<store_settings>();
    CLI::App *store =
        app.add_subcommand("store", "Put, get, list and remove records of the host store");
    store->require_subcommand(1, 1);
    store->footer("Records are what the acquisition side publishes: a flag byte, a word and two\n"
                  "texts under the key ctrlName.measureName.\n\n"
                  "Example:\n  north store put PLC1.temp 21.5\n  north store get PLC1.temp");

    CLI::App *put_cmd = store->add_subcommand("put", "Publish a point's record");
    put_cmd->add_option("KEY", s->key, "ctrlName.measureName")->required();
    put_cmd->add_option("TEXT0", s->text0, "Text of value[0]")->required();
    put_cmd->add_option("TEXT1", s->text1, "Text of value[1] (default: TEXT0)")
        ->each([s](const std::string &) { s->text1_given = true; });
    put_cmd->add_option("--flag", s->flag, "Header flag byte")->check(CLI::Range(0u, 255u));
    put_cmd->add_option("--word", s->word, "Header word");
    add_store_option(put_cmd, s->dir);
    put_cmd->footer("Example:\n  north store put --flag 1 PLC1.temp 21.5 21.4");
    commands.add(put_cmd, [s] { return put(*s); });

    CLI::App *get_cmd = store->add_subcommand("get", "Show a record as the library reads it");
    get_cmd->add_option("KEY", s->key, "ctrlName.measureName")->required();
    add_store_option(get_cmd, s->dir);
    get_cmd->footer("Example:\n  north store get PLC1.temp");
    commands.add(get_cmd, [s] { return get(*s); });

    CLI::App *list_cmd = store->add_subcommand("list", "List the keys, in order");
    list_cmd->add_option("PREFIX", s->prefix, "Only keys that start with it");
    add_store_option(list_cmd, s->dir);
    list_cmd->footer("Example:\n  north store list PLC1.");
    commands.add(list_cmd, [s] { return list(*s); });

    CLI::App *rm_cmd = store->add_subcommand("rm", "Remove a record");
    rm_cmd->add_option("KEY", s->key, "ctrlName.measureName")->required();
    add_store_option(rm_cmd, s->dir);
    rm_cmd->footer("Example:\n  north store rm PLC1.temp");
    commands.add(rm_cmd, [s] { return remove(*s); });
}

} // namespace north::tool
