// "plugin:store": key-value stores kept in memory and written as JSON files under the
// application's data folder, only when the page asks for a save.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "desktop/service_args.h"
#include "desktop/services.h"

namespace pvl::desktop {

namespace {

namespace fs = std::filesystem;

// One open store: the resolved file it saves to, the defaults given when it was loaded, and the
// entries the page reads and changes in memory. Entries reach the file only through "save".
struct Store {
    fs::path file;
    json::Object defaults;
    json::Object entries;
};

// A store's path is relative and made of plain names, so it stays inside the data folder.
Result<fs::path> store_file(const fs::path& base, const std::string& path) {
    fs::path relative(path);
    // An absolute or empty path fails here, and a ".." anywhere fails in the loop. "." and empty
    // parts are dropped, so "config/./app.json" becomes base/config/app.json, while "a/../b.json"
    // is refused.
    bool plain = !path.empty() && relative.is_relative();
    fs::path cleaned;
    for (const auto& part : relative) {
        if (part == "..")
            plain = false;
        else if (!part.empty() && part != ".")
            cleaned /= part;
    }
    // A path made only of "." parts, such as "./", leaves no name for a file and is refused too.
    if (!plain || cleaned.empty())
        return err("The store path " + path + " must be a relative path of plain names.");
    return base / cleaned;
}

// A missing file is an empty store.
Result<std::optional<json::Object>> read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::error_code ec;
        // When exists reports false the store counts as missing, and with an error code that also
        // happens when the check itself fails. Only a file that exists but will not open is an
        // error.
        if (!fs::exists(file, ec))
            return std::optional<json::Object>();
        return err("The store file " + file.string() + " could not be opened.");
    }
    std::ostringstream text;
    text << in.rdbuf();
    auto value = json::parse(text.str());
    if (!value)
        return err("The store file " + file.string() + " could not be read: " + value.error());
    // Only an object can become entries, so a file holding [1,2] or a bare string is refused
    // rather than emptied.
    if (!value->is_object())
        return err("The store file " + file.string() + " does not hold a JSON object.");
    return std::optional<json::Object>(std::move(value->as_object()));
}

// Written beside the old file and moved over it, so a failed save leaves the old one whole.
Result<void> write_file(const fs::path& file, const json::Object& entries) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec)
        return err("The folder of the store file " + file.string() +
                   " could not be created: " + ec.message());
    fs::path temp = file;
    // The process id goes into the name, giving "prefs.json.tmp4321" for pid 4321, so two
    // processes saving the same store do not write one temporary file.
    temp += ".tmp" + std::to_string(getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << json::write_pretty(json::Value(entries));
        // Closing before the check makes a failed flush show in the stream state. On failure the
        // partial temporary file is removed and the old file is untouched.
        out.close();
        if (!out) {
            fs::remove(temp, ec);
            return err("The store file " + file.string() + " could not be written.");
        }
    }
    fs::rename(temp, file, ec);
    if (ec) {
        fs::remove(temp, ec);
        return err("The store file " + file.string() + " could not be written: " + ec.message());
    }
    return {};
}

class StoreService final : public Service {
  public:
    std::string_view name() const override { return "store"; }
    Result<void> initialize(ShellApi& shell) override {
        shell_ = &shell;
        return {};
    }

    bool handle(std::string_view operation, Invoke& call) override {
        static constexpr std::string_view kOps[] = {
            "clear",  "delete", "entries", "get",   "get_store", "has", "keys",
            "length", "load",   "reload",  "reset", "save",      "set", "values"};
        // Operations outside this list return false without answering. Listed ones get exactly one
        // resolve or reject below.
        if (std::find(std::begin(kOps), std::end(kOps), operation) == std::end(kOps))
            return false;
        ServiceArgs args(operation, call.args_json);
        auto answer = answer_for(operation, args);
        if (answer)
            call.responder.resolve(std::move(answer.value()));
        else
            call.responder.reject(answer.error());
        return true;
    }

  private:
    // Produces the JSON text to resolve with, or an error to reject with. "load" and "get_store"
    // work by path, and every other operation first needs the "rid" that load returned.
    Result<std::string> answer_for(std::string_view op, const ServiceArgs& args) {
        if (op == "load")
            return load(args);
        if (op == "get_store") {
            auto path = args.take<std::string>("path");
            if (!path)
                return path.take_error();
            auto file = resolve(*path);
            if (!file)
                return file.take_error();
            // Paths are compared after resolve, so "a/./b.json" finds the store loaded as
            // "a/b.json". No match answers null and loads nothing.
            for (const auto& [rid, store] : stores_) {
                if (store.file == *file)
                    return std::to_string(rid);
            }
            return std::string("null");
        }

        auto rid = args.take<std::uint64_t>("rid");
        if (!rid)
            return rid.take_error();
        auto it = stores_.find(*rid);
        if (it == stores_.end())
            return err("There is no store with the id " + std::to_string(*rid) + ".");
        Store& store = it->second;

        if (op == "set" || op == "get" || op == "has" || op == "delete") {
            auto key = args.take<std::string>("key");
            if (!key)
                return key.take_error();
            auto found = store.entries.find(*key);
            if (op == "set") {
                auto value = args.require("value");
                if (!value)
                    return value.take_error();
                store.entries.insert_or_assign(*key, **value);
                return std::string("null");
            }
            // A missing key and a key holding JSON null both answer "null"; "has" tells them
            // apart.
            if (op == "get")
                return found == store.entries.end() ? "null" : json::write_compact(found->second);
            const bool present = found != store.entries.end();
            // "has" and "delete" both answer whether the key was present before the call, so
            // deleting a missing key answers false and changes nothing.
            if (op == "delete" && present)
                store.entries.erase(found);
            return std::string(present ? "true" : "false");
        }
        if (op == "keys" || op == "values" || op == "entries") {
            json::Array out;
            for (const auto& [key, value] : store.entries) {
                if (op == "keys")
                    out.emplace_back(key);
                else if (op == "values")
                    out.push_back(value);
                else
                    out.emplace_back(json::Array{key, value});
            }
            return json::write_compact(json::Value(std::move(out)));
        }
        if (op == "length")
            return std::to_string(store.entries.size());
        // These four answer null. Clear, reset and reload change only memory, and reset restores
        // the defaults given at load rather than anything on disk.
        if (op == "clear") {
            store.entries.clear();
        } else if (op == "reset") {
            store.entries = store.defaults;
        } else if (op == "reload") {
            auto read = read_file(store.file);
            if (!read)
                return read.take_error();
            // A file that has disappeared since load gives the defaults again. A read error
            // returns before this line, so entries stay as they were.
            store.entries = read->value_or(store.defaults);
        } else if (op == "save") {
            if (auto r = write_file(store.file, store.entries); !r)
                return r.take_error();
        }
        return std::string("null");
    }

    Result<fs::path> resolve(const std::string& path) const {
        auto base = shell_->app().app_data_dir();
        if (!base)
            return base.take_error();
        return store_file(*base, path);
    }

    // The same file loaded again is the store already open.
    Result<std::string> load(const ServiceArgs& args) {
        auto path = args.take<std::string>("path");
        if (!path)
            return path.take_error();
        const json::Value* defaults = args.find("defaults");
        if (defaults && !defaults->is_null() && !defaults->is_object())
            return args.refuse("defaults", "the defaults must be a JSON object");
        auto file = resolve(*path);
        if (!file)
            return file.take_error();
        // Loading a file that is already open returns its rid and ignores the new defaults,
        // keeping entries the page may have changed but not saved.
        for (const auto& [rid, store] : stores_) {
            if (store.file == *file)
                return std::to_string(rid);
        }
        Store store{.file = *file};
        if (defaults && defaults->is_object())
            store.defaults = defaults->as_object();
        auto read = read_file(store.file);
        if (!read)
            return read.take_error();
        // Without a file the store starts as a copy of the defaults. With a file, its contents
        // replace the defaults entirely, and no keys are merged.
        store.entries = read->value_or(store.defaults);
        // Ids start at 1 and only grow, so no two stores share one. A failed read above uses up no
        // id.
        std::uint64_t rid = next_rid_++;
        stores_.emplace(rid, std::move(store));
        return std::to_string(rid);
    }

    ShellApi* shell_ = nullptr;
    std::map<std::uint64_t, Store> stores_;
    std::uint64_t next_rid_ = 1;
};

}  // namespace

std::unique_ptr<Service> make_store_service() {
    return std::make_unique<StoreService>();
}

}  // namespace pvl::desktop
