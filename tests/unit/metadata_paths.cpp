// Metadata names to dump files: every alias of the kind table (ё folded, Unicode case, blanks,
// plural -s), the two name forms, refusals, an object's files in path order, planning paths that
// do not exist, expand's dedupe and problems, and describe_object.
#include "core/metadata_paths.h"

#include <gtest/gtest.h>

#include "platform_tree.h"

namespace ondrel::core {
namespace {

using ondrel::testing::TempTree;
using ondrel::testing::write_file;

// Runs call and returns the UnknownObject message. Any other exception propagates, and a call that
// throws nothing yields a marker that matches no expected message, so the comparison fails.
std::string unknown_message(const std::function<void()>& call) {
  try {
    call();
  } catch (const UnknownObject& e) {
    return e.what();
  }
  return "(no UnknownObject)";
}

TEST(MetadataPaths, KindTableHasFortyFourFoldersAndEveryAliasResolves) {
  // The kind table has exactly 44 folder names, and each one resolves to itself unchanged.
  EXPECT_EQ(FOLDERS().size(), 44U);
  for (const auto& folder : FOLDERS()) EXPECT_EQ(resolve_folder(folder), folder) << folder;

  struct Case {
    std::string kind;
    std::string folder;
  };
  // The cases show which spellings resolve. Russian and English singulars and English plurals all
  // resolve, in any letter case including Cyrillic capitals, with surrounding whitespace trimmed.
  // Inner blanks also resolve, as in "Регистр сведений" and "Common Module", and so do spellings
  // with ё. Irregular names map to their folders, such as FilterCriterion(s) to FilterCriteria and
  // Нумератор to DocumentNumerators.
  const std::vector<Case> cases = {
      {"Документ", "Documents"},
      {"документ", "Documents"},
      {"Documents", "Documents"},
      {"DOCUMENT", "Documents"},
      {"document", "Documents"},
      {" Documents ", "Documents"},
      {"\tДОКУМЕНТ\n", "Documents"},
      {"Регистр сведений", "InformationRegisters"},
      {"Отчёт", "Reports"},
      {"ОТЧЁТ", "Reports"},
      {"Регистр расчёта", "CalculationRegisters"},
      {"ПланВидовРасчёта", "ChartsOfCalculationTypes"},
      {"HTTPСервис", "HTTPServices"},
      {"WebСервис", "WebServices"},
      {"WSСсылка", "WSReferences"},
      {"ПакетXDTO", "XDTOPackages"},
      {"FilterCriterions", "FilterCriteria"},
      {"FilterCriterion", "FilterCriteria"},
      {"filtercriteria", "FilterCriteria"},
      {"Common Module", "CommonModules"},
      {"Параметр функциональных опций", "FunctionalOptionsParameters"},
      {"functionaloptionsparameters", "FunctionalOptionsParameters"},
      {"ChartOfAccounts", "ChartsOfAccounts"},
      {"Нумератор", "DocumentNumerators"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_folder(c.kind), c.folder) << c.kind;
}

TEST(MetadataPaths, UnknownKindsAreRefusedWithTheKindQuoted) {
  // The message quotes the kind exactly as given, even when empty. The plural -s is only folded
  // for English names, and a doubled s or an inner underscore is not folded away.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Справочники", "unknown metadata kind: 'Справочники'"},  // Russian plurals are not a thing
      {"Documentss", "unknown metadata kind: 'Documentss'"},
      {"s", "unknown metadata kind: 's'"},
      {"", "unknown metadata kind: ''"},
      {"Doc_ument", "unknown metadata kind: 'Doc_ument'"},
  };
  for (const auto& [kind, message] : cases) {
    EXPECT_EQ(unknown_message([&] { resolve_folder(kind); }), message) << kind;
  }
}

TEST(MetadataPaths, SplitNameAcceptsDottedAndPathForms) {
  const std::pair<std::string, std::string> expected{"Documents", "ЗаказКлиента"};
  // Every form gives the same folder and object name. Dotted forms drop any parts after the
  // second, and path forms accept either slash, leading and trailing slashes, surrounding blanks
  // and a .xml suffix, ignoring everything below the object component.
  for (const std::string name : {"Документ.ЗаказКлиента", "Documents.ЗаказКлиента", "Document.ЗаказКлиента",
                                 "Documents/ЗаказКлиента.xml", "Documents\\ЗаказКлиента\\Ext\\ObjectModule.bsl",
                                 "Документ.ЗаказКлиента.Форма.ФормаДокумента", "/Documents/ЗаказКлиента/",
                                 "  \\\\Documents/ЗаказКлиента  ", "Documents/ЗаказКлиента/Forms/Ф.xml"}) {
    EXPECT_EQ(split_name(name), expected) << name;
  }
  // A dot before the first slash makes it the dotted form.
  EXPECT_EQ(split_name("Справочник.Номенклатура/Ext"), (std::pair<std::string, std::string>{"Catalogs", "Номенклатура"}));
}

TEST(MetadataPaths, SplitNameRefusesNamesWithoutAnObjectPart) {
  // Each input lacks a non-empty object part after trimming, and the format message quotes the raw
  // input unchanged, blanks included.
  for (const std::string name : {"Документ", "Documents/", "Документ.", "", "  ", "//", "Документ..", "Documents/.xml"}) {
    EXPECT_EQ(unknown_message([&] { split_name(name); }),
              "expected 'Вид.Имя' (e.g. 'Документ.ЗаказКлиента'), got '" + name + "'")
        << name;
  }
  // A well-formed name with an unknown kind reports the kind error rather than the format error.
  EXPECT_EQ(unknown_message([&] { split_name("Справочники.Номенклатура"); }),
            "unknown metadata kind: 'Справочники'");
}

class DumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written out of order so that the listing order comes from sorting, not from creation.
    add("Catalogs/Номенклатура/Forms/ФормаЭлемента/Ext/Form.bin");
    add("Catalogs/Номенклатура/Ext/ObjectModule.bsl");
    add("Catalogs/Номенклатура/Forms/ФормаЭлемента.xml");
    add("Catalogs/Номенклатура/Ext/ManagerModule.bsl");
    // Forms-Old tests the sort order. Plain string order would put it before Forms/…, because '-'
    // sorts below '/', but component order puts Forms first.
    add("Catalogs/Номенклатура/Forms-Old/x.xml");
    add("Catalogs/Номенклатура.xml");
    // This name shares the prefix of Номенклатура and must not be picked up as one of that
    // object's files.
    add("Catalogs/НоменклатураДоп.xml");
    add("Documents/А.xml");
    add("Documents/А/Ext/ObjectModule.bsl");
    add("FilterCriteria/X.xml");
    // This constant exists only as an xml file, and the report below exists only as a directory;
    // both must still resolve.
    add("Constants/ТолькоОписание.xml");
    add("Reports/ТолькоКаталог/Ext/ObjectModule.bsl");
    add("Reports/ТолькоКаталог/Templates/Макет.xml");
  }
  // Each file's content is its own relative path, so a file is easy to identify when a test reads
  // it.
  void add(const std::string& rel) { write_file(root() / rel, rel); }
  fs::path root() const { return tmp_ / "dump"; }

  // Results are turned into forward-slash paths relative to the dump root, so the expectations
  // read the same on every platform.
  std::vector<std::string> relative(const std::vector<fs::path>& paths) const {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.lexically_relative(root()).generic_string());
    return out;
  }

  TempTree tmp_;
};

TEST_F(DumpTest, AllNameFormsGiveTheSameFilesInPathOrder) {
  // The object's xml comes first, then every file under its directory at any depth; directories
  // themselves are not listed.
  const std::vector<std::string> expected = {
      "Catalogs/Номенклатура.xml",
      "Catalogs/Номенклатура/Ext/ManagerModule.bsl",
      "Catalogs/Номенклатура/Ext/ObjectModule.bsl",
      // Component order: "ФормаЭлемента" sorts before "ФормаЭлемента.xml", "Forms" before "Forms-Old".
      "Catalogs/Номенклатура/Forms/ФормаЭлемента/Ext/Form.bin",
      "Catalogs/Номенклатура/Forms/ФормаЭлемента.xml",
      "Catalogs/Номенклатура/Forms-Old/x.xml",
  };
  // A path to one file inside the object resolves to the whole object, not to that single file.
  for (const std::string name : {"Справочник.Номенклатура", "catalog.Номенклатура", "Catalogs.Номенклатура",
                                 "Catalogs/Номенклатура/Ext/ObjectModule.bsl"}) {
    EXPECT_EQ(relative(object_paths(root(), name)), expected) << name;
  }
  EXPECT_EQ(relative(object_paths(root(), "FilterCriterions.X")), std::vector<std::string>{"FilterCriteria/X.xml"});
}

TEST_F(DumpTest, HalfObjectsAndMissingObjects) {
  // A half object is accepted whether only its xml or only its directory exists.
  EXPECT_EQ(relative(object_paths(root(), "Константа.ТолькоОписание")),
            std::vector<std::string>{"Constants/ТолькоОписание.xml"});
  EXPECT_EQ(relative(object_paths(root(), "Отчёт.ТолькоКаталог")),
            (std::vector<std::string>{"Reports/ТолькоКаталог/Ext/ObjectModule.bsl",
                                      "Reports/ТолькоКаталог/Templates/Макет.xml"}));

  const fs::path folder = root() / "Documents";
  // When neither candidate exists, the message gives the name as written and both absolute paths
  // it looked for.
  EXPECT_EQ(unknown_message([&] { object_paths(root(), "Документ.Нет"); }),
            "Документ.Нет: neither " + (folder / "Нет.xml").string() + " nor " + (folder / "Нет").string() +
                "/ exists in the dump");
  // Names are matched as written: another letter case is another object here.
  EXPECT_THROW(object_paths(root(), "Документ.а"), UnknownObject);

  // Passing false skips the existence check and returns the xml path and the directory path as
  // planned, without creating either.
  const auto planned = object_paths(root(), "Документ.Новый", false);
  EXPECT_EQ(planned, (std::vector<fs::path>{folder / "Новый.xml", folder / "Новый"}));
  EXPECT_FALSE(fs::exists(folder / "Новый"));
}

TEST_F(DumpTest, ExpandDropsRepeatsAndCollectsProblems) {
  // Two spellings of the same document contribute its files only once. A missing object and an
  // unknown kind become messages in input order instead of exceptions, while the other names still
  // add their files.
  const auto [paths, problems] =
      expand(root(), {"Документ.А", "Documents.А", "Документ.Нет", "Справочники.Х", "Константа.ТолькоОписание"});
  EXPECT_EQ(relative(paths), (std::vector<std::string>{"Documents/А.xml", "Documents/А/Ext/ObjectModule.bsl",
                                                       "Constants/ТолькоОписание.xml"}));
  ASSERT_EQ(problems.size(), 2U);
  EXPECT_TRUE(problems[0].starts_with("Документ.Нет: neither ")) << problems[0];
  EXPECT_EQ(problems[1], "unknown metadata kind: 'Справочники'");

  // In planning mode a missing object yields its two planned paths. The path form names the same
  // object, so the pair appears once and no problem is reported.
  const auto [planned, none] = expand(root(), {"Документ.Нет", "Documents/Нет.xml"}, false);
  EXPECT_EQ(relative(planned), (std::vector<std::string>{"Documents/Нет.xml", "Documents/Нет"}));
  EXPECT_TRUE(none.empty());
}

TEST_F(DumpTest, DescribeObject) {
  // object keeps the name as written, xml and dir hold absolute path strings of what exists, and
  // files counts the object's six files listed in the previous test.
  const json full = describe_object(root(), "Справочник.Номенклатура");
  EXPECT_EQ(full.dump(), json({{"object", "Справочник.Номенклатура"},
                               {"folder", "Catalogs"},
                               {"name", "Номенклатура"},
                               {"xml", (root() / "Catalogs/Номенклатура.xml").string()},
                               {"dir", (root() / "Catalogs/Номенклатура").string()},
                               {"files", 6}})
                             .dump());
  const json only_xml = describe_object(root(), "Constants.ТолькоОписание");
  EXPECT_TRUE(only_xml["dir"].is_null());
  EXPECT_EQ(only_xml["files"], 1);
  // A missing object is not an error here: xml and dir are null and files is 0. Only malformed
  // names and unknown kinds throw.
  const json missing = describe_object(root(), "Документ.Нет");
  EXPECT_TRUE(missing["xml"].is_null());
  EXPECT_TRUE(missing["dir"].is_null());
  EXPECT_EQ(missing["files"], 0);
  EXPECT_THROW(describe_object(root(), "Документ"), UnknownObject);
  EXPECT_THROW(describe_object(root(), "Непонятное.Х"), UnknownObject);
}

}  // namespace
}  // namespace ondrel::core
