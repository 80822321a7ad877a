/*
 * Turns a metadata object name into the files that hold it in a hierarchical configuration dump.
 * split_name normalises the name, cuts it into kind and object, and resolves the kind through
 * three alias maps built once from KINDS. locate joins folder and object into the description file
 * path and the object directory. object_paths optionally checks the disk and lists the files,
 * expand does this for many names and collects errors instead of stopping, and describe_object
 * reports what exists for one name.
 */
#include "core/metadata_paths.h"

#include <algorithm>
#include <map>
#include <system_error>
#include <unordered_set>

#include "util/quoted.h"
#include "util/text_decode.h"
#include "util/fs_query.h"

namespace ondrel::core {
namespace {

// One row of the kind table; both alias keys are already in lookup_key form, so building the maps
// needs no normalisation.
struct Kind {
  const char* folder;
  const char* ru;  // lookup form: lower case, no spaces, ё folded to е
  const char* en;
};

// The dump folders with their Russian and English aliases (the `onec` server's names).
constexpr Kind KINDS[] = {
    {"Catalogs", "справочник", "catalog"},
    {"Documents", "документ", "document"},
    {"CommonModules", "общиймодуль", "commonmodule"},
    {"Reports", "отчет", "report"},
    {"DataProcessors", "обработка", "dataprocessor"},
    {"Enums", "перечисление", "enum"},
    {"InformationRegisters", "регистрсведений", "informationregister"},
    {"AccumulationRegisters", "регистрнакопления", "accumulationregister"},
    {"AccountingRegisters", "регистрбухгалтерии", "accountingregister"},
    {"CalculationRegisters", "регистррасчета", "calculationregister"},
    {"ChartsOfAccounts", "плансчетов", "chartofaccounts"},
    {"ChartsOfCharacteristicTypes", "планвидовхарактеристик", "chartofcharacteristictypes"},
    {"ChartsOfCalculationTypes", "планвидоврасчета", "chartofcalculationtypes"},
    {"ExchangePlans", "планобмена", "exchangeplan"},
    {"BusinessProcesses", "бизнеспроцесс", "businessprocess"},
    {"Tasks", "задача", "task"},
    {"Constants", "константа", "constant"},
    {"Roles", "роль", "role"},
    {"Subsystems", "подсистема", "subsystem"},
    {"CommonForms", "общаяформа", "commonform"},
    {"CommonCommands", "общаякоманда", "commoncommand"},
    {"CommonAttributes", "общийреквизит", "commonattribute"},
    {"SessionParameters", "параметрсеанса", "sessionparameter"},
    {"FilterCriteria", "критерийотбора", "filtercriterion"},
    {"FunctionalOptions", "функциональнаяопция", "functionaloption"},
    {"FunctionalOptionsParameters", "параметрфункциональныхопций", "functionaloptionsparameter"},
    {"EventSubscriptions", "подписканасобытие", "eventsubscription"},
    {"ScheduledJobs", "регламентноезадание", "scheduledjob"},
    {"DocumentJournals", "журналдокументов", "documentjournal"},
    {"Sequences", "последовательность", "sequence"},
    {"DocumentNumerators", "нумератор", "documentnumerator"},
    {"XDTOPackages", "пакетxdto", "xdtopackage"},
    {"WebServices", "webсервис", "webservice"},
    {"HTTPServices", "httpсервис", "httpservice"},
    {"WSReferences", "wsссылка", "wsreference"},
    {"Languages", "язык", "language"},
    {"Styles", "стиль", "style"},
    {"StyleItems", "элементстиля", "styleitem"},
    {"SettingsStorages", "хранилищенастроек", "settingsstorage"},
    {"CommonPictures", "общаякартинка", "commonpicture"},
    {"CommonTemplates", "общиймакет", "commontemplate"},
    {"CommandGroups", "группакоманд", "commandgroup"},
    {"DefinedTypes", "определяемыйтип", "definedtype"},
    {"ExternalDataSources", "внешнийисточникданных", "externaldatasource"},
};

using Lookup = std::map<std::string, std::string, std::less<>>;

// Builds one alias map from KINDS with key_of; emplace keeps the first folder if two rows ever
// yield the same key.
Lookup build_lookup(std::string (*key_of)(const Kind&)) {
  Lookup lookup;
  for (const Kind& kind : KINDS) lookup.emplace(key_of(kind), kind.folder);
  return lookup;
}

// Function-local statics: each map is built on first call and reused afterwards. Folder names are
// lowered, so 'DOCUMENTS' and 'documents' both find 'Documents'.
const Lookup& FOLDER_LOOKUP() {
  static const Lookup lookup = build_lookup([](const Kind& k) { return util::to_lower(k.folder); });
  return lookup;
}
const Lookup& RU_TO_FOLDER() {
  static const Lookup lookup = build_lookup([](const Kind& k) { return std::string(k.ru); });
  return lookup;
}
const Lookup& EN_TO_FOLDER() {
  static const Lookup lookup = build_lookup([](const Kind& k) { return std::string(k.en); });
  return lookup;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // scanned again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Trimmed, Unicode lower case, blanks (U+0020) removed, ё folded to е.
std::string lookup_key(const std::string& kind) {
  // Example: ' Регистр Сведений ' becomes 'регистрсведений' after trim, lower case and blank
  // removal, which is the ru key of InformationRegisters.
  std::string key = util::to_lower(util::trim(kind));
  std::erase(key, ' ');
  replace_all(key, "ё", "е");
  return key;
}

std::optional<std::string> find(const Lookup& lookup, std::string_view key) {
  const auto it = lookup.find(key);
  if (it == lookup.end()) return std::nullopt;
  return it->second;
}

std::string expected_form_error(const std::string& name) {
  return "expected 'Вид.Имя' (e.g. 'Документ.ЗаказКлиента'), got " + util::quoted(name);
}

// Component by component, each by code point (UTF-8 bytes compare in code-point order).
bool relative_less(const fs::path& a, const fs::path& b) { return a.compare(b) < 0; }

// Every regular file below `dir`, in path order.
std::vector<fs::path> files_below(const fs::path& dir) {
  std::vector<fs::path> relative;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Paths stay relative to dir while sorting, so the order depends only on what lies below the
    // object directory; they are joined back to dir afterwards.
    if (entry.is_regular_file()) relative.push_back(entry.path().lexically_relative(dir));
  }
  std::sort(relative.begin(), relative.end(), relative_less);
  std::vector<fs::path> out;
  out.reserve(relative.size());
  for (const auto& rel : relative) out.push_back(dir / rel);
  return out;
}

struct ObjectLocation {
  fs::path xml;
  fs::path dir;
};

// For ('Documents', 'X') under root R this gives R/Documents/X.xml and R/Documents/X.
ObjectLocation locate(const fs::path& root, const std::pair<std::string, std::string>& split) {
  const fs::path folder = root / split.first;
  return {folder / (split.second + ".xml"), folder / split.second};
}

}  // namespace

const std::set<std::string>& FOLDERS() {
  static const std::set<std::string> folders = [] {
    std::set<std::string> out;
    for (const Kind& kind : KINDS) out.insert(kind.folder);
    return out;
  }();
  return folders;
}

std::string resolve_folder(const std::string& kind) {
  const std::string key = lookup_key(kind);
  // Folder names are tried first, then Russian aliases, then English ones; the first map that
  // knows the key wins.
  for (const Lookup* lookup : {&FOLDER_LOOKUP(), &RU_TO_FOLDER(), &EN_TO_FOLDER()}) {
    if (auto folder = find(*lookup, key)) return *folder;
  }
  // English plurals the folder names do not spell, such as "filtercriterions".
  if (key.size() > 1 && key.back() == 's') {
    // Example: 'filtercriterions' matches nothing, drops its final s to 'filtercriterion', and the
    // English map sends that to FilterCriteria. A one-letter key is never cut.
    if (auto folder = find(EN_TO_FOLDER(), std::string_view(key).substr(0, key.size() - 1))) return *folder;
  }
  throw UnknownObject("unknown metadata kind: " + util::quoted(kind));
}

std::pair<std::string, std::string> split_name(const std::string& name) {
  std::string text = util::trim(name);
  // Leading and trailing slashes and backslashes are stripped. A name made only of them becomes
  // empty and then fails the cut check.
  const auto first = text.find_first_not_of("/\\");
  if (first == std::string::npos) {
    text.clear();
  } else {
    text = text.substr(first, text.find_last_not_of("/\\") - first + 1);
  }
  std::replace(text.begin(), text.end(), '\\', '/');

  const auto slash = text.find('/');
  // Path form applies only when a slash comes before any dot, so 'Documents/X.xml' splits at the
  // slash and 'Документ.X/Форма' splits at the dot.
  const bool path_form = slash != std::string::npos && text.substr(0, slash).find('.') == std::string::npos;
  const auto cut = path_form ? slash : text.find('.');
  // A name with no separator, or with one as its last character such as 'Документ.', has no object
  // part.
  if (cut == std::string::npos || cut + 1 >= text.size()) throw UnknownObject(expected_form_error(name));
  const std::string kind = text.substr(0, cut);
  std::string object = text.substr(cut + 1);
  // Everything after the object's own name is dropped: 'Documents/X/Forms/F.xml' gives 'X', and
  // 'Документ.X.Форма.Y' also gives 'X'.
  object = object.substr(0, object.find('.'));
  object = object.substr(0, object.find('/'));
  // An empty object part (`Документ..`) would address the kind's whole folder: refused.
  if (object.empty()) throw UnknownObject(expected_form_error(name));
  // The kind is resolved last, so a malformed name reports the expected form rather than an
  // unknown kind.
  return {resolve_folder(kind), object};
}

std::vector<fs::path> object_paths(const fs::path& root, const std::string& name, bool must_exist) {
  const ObjectLocation at = locate(root, split_name(name));
  if (!must_exist) return {at.xml, at.dir};
  const bool has_xml = util::exists(at.xml);
  const bool has_dir = util::is_dir(at.dir);
  // This check uses exists rather than is_dir, so a plain file at the directory path counts as
  // present but adds no files to the list.
  if (!has_xml && !util::exists(at.dir)) {
    throw UnknownObject(name + ": neither " + at.xml.string() + " nor " + at.dir.string() + "/ exists in the dump");
  }
  std::vector<fs::path> out;
  if (has_xml) out.push_back(at.xml);
  if (has_dir) {
    auto below = files_below(at.dir);
    out.insert(out.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
  }
  return out;
}

std::pair<std::vector<fs::path>, std::vector<std::string>> expand(const fs::path& root,
                                                                  const std::vector<std::string>& names,
                                                                  bool must_exist) {
  std::vector<fs::path> paths;
  std::vector<std::string> problems;
  std::unordered_set<std::string> seen;
  for (const auto& name : names) {
    try {
      for (auto& path : object_paths(root, name, must_exist)) {
        // Duplicates are found by the path's string form, so overlapping names keep one copy in
        // first-seen order. A name that fails only adds its message, and the loop goes on.
        if (seen.insert(path.string()).second) paths.push_back(std::move(path));
      }
    } catch (const UnknownObject& e) {
      problems.emplace_back(e.what());
    }
  }
  return {std::move(paths), std::move(problems)};
}

json describe_object(const fs::path& root, const std::string& name) {
  // Splitting comes first, so a name that cannot be split throws before any disk access.
  const auto split = split_name(name);
  const ObjectLocation at = locate(root, split);
  const bool has_xml = util::exists(at.xml);
  const bool has_dir = util::is_dir(at.dir);
  json out = json::object();
  out["object"] = name;
  out["folder"] = split.first;
  out["name"] = split.second;
  out["xml"] = has_xml ? json(at.xml.string()) : json(nullptr);
  out["dir"] = has_dir ? json(at.dir.string()) : json(nullptr);
  // object_paths (must_exist true) runs only when something is on disk, so a missing object counts
  // 0 instead of throwing.
  out["files"] = has_xml || util::exists(at.dir) ? object_paths(root, name).size() : 0;
  return out;
}

}  // namespace ondrel::core
