/*
 * Turns an event identifier and a language identifier into a constant text, and works out the
 * process's language from its environment. Two constant tables are tied by position: the index of
 * an identifier in the first is the index of its text in each language's row. To get a text,
 * processLanguage takes the first non-empty locale variable, languageOfLocale reduces it to a
 * language identifier, and messageText looks that up together with the event. English is the
 * fallback at both ends, for a locale that matches no row and for a language identifier that no
 * row has. The tables never change, so lookups need no lock.
 */
#include "krtservice/message_table.h"

#include <cctype>
#include <string>

#include "host/system.h"

namespace {

// The reported events, in the order of each language's texts.
constexpr uint32_t kIdentifiers[] = {
    kEventStarted,
    kEventStopped,
    kEventStartFailed,
    kEventStopFailed,
    kEventNoMemory,
    kEventNetworkError,
    kEventSocketsFailed,
    kEventTransactionRolledBack,
    kEventTransactionCompleted,
};
// Derived from the list, so adding an identifier also adds a slot to each language's texts. A row
// that is not given the new text still compiles: its last slot is then a null pointer, which
// messageText returns just as it does for an unknown identifier. A new event therefore needs a
// text in every row, at the same position.
constexpr size_t kMessageCount = sizeof kIdentifiers / sizeof kIdentifiers[0];

// One row of the table. The pointers refer to string literals, so they stay valid for the life of
// the process and nobody frees them.
struct Language {
    // Compared as a whole by findLanguage. An identifier that differs only in its upper bits, such
    // as 0x807 against the German 0x407, finds no row, and messageText then answers in English.
    uint16_t id;
    const char* code;  // the language part of the locale names that select it
    // Indexed like kIdentifiers: texts[0] belongs to kEventStarted and texts[8] to
    // kEventTransactionCompleted. Two texts swapped in one row would compile and give the wrong
    // message in that language alone.
    const char* texts[kMessageCount];
};

// The product's name stays as it is in every language.
const Language kLanguages[] = {
    {0x404,
     "",  // Chinese in Taiwan, Hong Kong and Macao: see languageOfLocale
     {"Tarvo Package Manager 已啟動\r\n", "Tarvo Package Manager 已停止\r\n",
      "Tarvo Package Manager 無法正常啟動\r\n", "Tarvo Package Manager 無法正常關閉\r\n",
      "Tarvo Package Manager 無法初始化記憶體\r\n",
      "Tarvo Package Manager 因網路錯誤而無法啟動。\r\n", "無法初始化通訊端\r\n",
      "Tarvo Package Manager 已復原中斷的安裝或移除\r\n",
      "Tarvo Package Manager 已完成中斷的安裝或移除\r\n"}},
    {0x405,
     "cs",
     {"Tarvo Package Manager – spuštění\r\n", "Tarvo Package Manager – zastaveno\r\n",
      "Tarvo Package Manager se nepodařilo správně spustit\r\n",
      "Tarvo Package Manager se nepodařilo správně ukončit\r\n",
      "Tarvo Package Manager nemohl inicializovat paměť\r\n",
      "Tarvo Package Manager nelze spustit kvůli chybě sítě.\r\n", "Sokety nelze inicializovat\r\n",
      "Tarvo Package Manager vrátil zpět přerušenou instalaci nebo odebrání\r\n",
      "Tarvo Package Manager dokončil přerušenou instalaci nebo odebrání\r\n"}},
    {0x406,
     "da",
     {"Tarvo Package Manager starter\r\n", "Tarvo Package Manager er stoppet\r\n",
      "Tarvo Package Manager kunne ikke starte korrekt\r\n",
      "Tarvo Package Manager kunne ikke lukke korrekt ned\r\n",
      "Tarvo Package Manager kunne ikke initialisere hukommelsen\r\n",
      "Tarvo Package Manager kunne ikke starte på grund af en netværksfejl.\r\n",
      "Sockets kunne ikke initialiseres\r\n",
      "Tarvo Package Manager har rullet en afbrudt installation eller fjernelse tilbage\r\n",
      "Tarvo Package Manager har fuldført en afbrudt installation eller fjernelse\r\n"}},
    {0x407,
     "de",
     {"Tarvo Package Manager gestartet\r\n", "Tarvo Package Manager beendet\r\n",
      "Tarvo Package Manager konnte nicht ordnungsgemäß gestartet werden\r\n",
      "Tarvo Package Manager konnte nicht ordnungsgemäß beendet werden\r\n",
      "Tarvo Package Manager konnte den Speicher nicht initialisieren\r\n",
      "Tarvo Package Manager konnte wegen eines Netzwerkfehlers nicht gestartet werden.\r\n",
      "Sockets konnten nicht initialisiert werden\r\n",
      "Tarvo Package Manager hat eine unterbrochene Installation oder Entfernung rückgängig "
      "gemacht\r\n",
      "Tarvo Package Manager hat eine unterbrochene Installation oder Entfernung "
      "abgeschlossen\r\n"}},
    {kLanguageEnglish,
     "en",
     {"Tarvo Package Manager Startup\r\n", "Tarvo Package Manager Stopped\r\n",
      "Tarvo Package Manager failed to startup properly\r\n",
      "Tarvo Package Manager failed to shutdown properly\r\n",
      "Tarvo Package Manager failed to initialize memory\r\n",
      "Tarvo Package Manager failed to start due to a network error.\r\n",
      "Sockets could not be initialized\r\n",
      "Tarvo Package Manager rolled back an interrupted installation or removal\r\n",
      "Tarvo Package Manager completed an interrupted installation or removal\r\n"}},
    {0x40A,
     "es",
     {"Inicio de Tarvo Package Manager\r\n", "Tarvo Package Manager detenido\r\n",
      "Tarvo Package Manager no se pudo iniciar correctamente\r\n",
      "Tarvo Package Manager no se pudo cerrar correctamente\r\n",
      "Tarvo Package Manager no pudo inicializar la memoria\r\n",
      "Tarvo Package Manager no se pudo iniciar debido a un error de red.\r\n",
      "No se pudieron inicializar los sockets\r\n",
      "Tarvo Package Manager revirtió una instalación o eliminación interrumpida\r\n",
      "Tarvo Package Manager completó una instalación o eliminación interrumpida\r\n"}},
    {0x40B,
     "fi",
     {"Tarvo Package Manager käynnistyy\r\n", "Tarvo Package Manager pysäytetty\r\n",
      "Tarvo Package Managerin käynnistys epäonnistui\r\n",
      "Tarvo Package Managerin sammutus epäonnistui\r\n",
      "Tarvo Package Manager ei voinut alustaa muistia\r\n",
      "Tarvo Package Manageria ei voitu käynnistää verkkovirheen vuoksi.\r\n",
      "Vastakkeita ei voitu alustaa\r\n",
      "Tarvo Package Manager perui keskeytyneen asennuksen tai poiston\r\n",
      "Tarvo Package Manager viimeisteli keskeytyneen asennuksen tai poiston\r\n"}},
    {0x40C,
     "fr",
     {"Démarrage de Tarvo Package Manager\r\n", "Tarvo Package Manager arrêté\r\n",
      "Tarvo Package Manager n'a pas pu démarrer correctement\r\n",
      "Tarvo Package Manager n'a pas pu s'arrêter correctement\r\n",
      "Tarvo Package Manager n'a pas pu initialiser la mémoire\r\n",
      "Tarvo Package Manager n'a pas pu démarrer en raison d'une erreur réseau.\r\n",
      "Impossible d'initialiser les sockets\r\n",
      "Tarvo Package Manager a annulé une installation ou une suppression interrompue\r\n",
      "Tarvo Package Manager a terminé une installation ou une suppression interrompue\r\n"}},
    {0x40E,
     "hu",
     {"A Tarvo Package Manager elindult\r\n", "A Tarvo Package Manager leállt\r\n",
      "A Tarvo Package Manager nem tudott megfelelően elindulni\r\n",
      "A Tarvo Package Manager nem tudott megfelelően leállni\r\n",
      "A Tarvo Package Manager nem tudta inicializálni a memóriát\r\n",
      "A Tarvo Package Manager hálózati hiba miatt nem tudott elindulni.\r\n",
      "A szoftvercsatornákat nem sikerült inicializálni\r\n",
      "A Tarvo Package Manager visszavont egy megszakadt telepítést vagy eltávolítást\r\n",
      "A Tarvo Package Manager befejezett egy megszakadt telepítést vagy eltávolítást\r\n"}},
    {0x410,
     "it",
     {"Avvio di Tarvo Package Manager\r\n", "Tarvo Package Manager arrestato\r\n",
      "Impossibile avviare correttamente Tarvo Package Manager\r\n",
      "Impossibile arrestare correttamente Tarvo Package Manager\r\n",
      "Tarvo Package Manager non è riuscito a inizializzare la memoria\r\n",
      "Impossibile avviare Tarvo Package Manager a causa di un errore di rete.\r\n",
      "Impossibile inizializzare i socket\r\n",
      "Tarvo Package Manager ha annullato un'installazione o una rimozione interrotta\r\n",
      "Tarvo Package Manager ha completato un'installazione o una rimozione interrotta\r\n"}},
    {0x411,
     "ja",
     {"Tarvo Package Manager を起動しました\r\n", "Tarvo Package Manager を停止しました\r\n",
      "Tarvo Package Manager を正しく起動できませんでした\r\n",
      "Tarvo Package Manager を正しくシャットダウンできませんでした\r\n",
      "Tarvo Package Manager はメモリを初期化できませんでした\r\n",
      "ネットワーク エラーのため、Tarvo Package Manager を起動できませんでした。\r\n",
      "ソケットを初期化できませんでした\r\n",
      "Tarvo Package Manager は中断されたインストールまたは削除を元に戻しました\r\n",
      "Tarvo Package Manager は中断されたインストールまたは削除を完了しました\r\n"}},
    {0x412,
     "ko",
     {"Tarvo Package Manager 시작\r\n", "Tarvo Package Manager 중지됨\r\n",
      "Tarvo Package Manager를 제대로 시작하지 못했습니다.\r\n",
      "Tarvo Package Manager를 제대로 종료하지 못했습니다.\r\n",
      "Tarvo Package Manager에서 메모리를 초기화하지 못했습니다.\r\n",
      "네트워크 오류로 인해 Tarvo Package Manager를 시작하지 못했습니다.\r\n",
      "소켓을 초기화할 수 없습니다.\r\n",
      "Tarvo Package Manager에서 중단된 설치 또는 제거를 되돌렸습니다\r\n",
      "Tarvo Package Manager에서 중단된 설치 또는 제거를 완료했습니다\r\n"}},
    {0x413,
     "nl",
     {"Tarvo Package Manager gestart\r\n", "Tarvo Package Manager gestopt\r\n",
      "Tarvo Package Manager kan niet correct worden gestart\r\n",
      "Tarvo Package Manager kan niet correct worden afgesloten\r\n",
      "Tarvo Package Manager kan het geheugen niet initialiseren\r\n",
      "Tarvo Package Manager kan niet worden gestart vanwege een netwerkfout.\r\n",
      "Sockets kunnen niet worden geïnitialiseerd\r\n",
      "Tarvo Package Manager heeft een onderbroken installatie of verwijdering teruggedraaid\r\n",
      "Tarvo Package Manager heeft een onderbroken installatie of verwijdering voltooid\r\n"}},
    {0x414,
     "nb",
     {"Tarvo Package Manager starter\r\n", "Tarvo Package Manager er stoppet\r\n",
      "Tarvo Package Manager kunne ikke starte riktig\r\n",
      "Tarvo Package Manager kunne ikke avslutte riktig\r\n",
      "Tarvo Package Manager kunne ikke initialisere minnet\r\n",
      "Tarvo Package Manager kunne ikke starte på grunn av en nettverksfeil.\r\n",
      "Sockets kunne ikke initialiseres\r\n",
      "Tarvo Package Manager har rullet tilbake en avbrutt installasjon eller fjerning\r\n",
      "Tarvo Package Manager har fullført en avbrutt installasjon eller fjerning\r\n"}},
    {0x415,
     "pl",
     {"Uruchamianie programu Tarvo Package Manager\r\n",
      "Program Tarvo Package Manager został zatrzymany\r\n",
      "Nie można poprawnie uruchomić programu Tarvo Package Manager\r\n",
      "Nie można poprawnie zamknąć programu Tarvo Package Manager\r\n",
      "Program Tarvo Package Manager nie może zainicjować pamięci\r\n",
      "Nie można uruchomić programu Tarvo Package Manager z powodu błędu sieci.\r\n",
      "Nie można zainicjować gniazd\r\n",
      "Tarvo Package Manager wycofał przerwaną instalację lub usunięcie\r\n",
      "Tarvo Package Manager dokończył przerwaną instalację lub usunięcie\r\n"}},
    {0x416,
     "pt",
     {"Inicialização do Tarvo Package Manager\r\n", "Tarvo Package Manager parado\r\n",
      "O Tarvo Package Manager não foi iniciado corretamente\r\n",
      "O Tarvo Package Manager não foi desligado corretamente\r\n",
      "O Tarvo Package Manager não conseguiu inicializar a memória\r\n",
      "O Tarvo Package Manager não foi iniciado devido a um erro de rede.\r\n",
      "Não foi possível inicializar os soquetes\r\n",
      "O Tarvo Package Manager reverteu uma instalação ou remoção interrompida\r\n",
      "O Tarvo Package Manager concluiu uma instalação ou remoção interrompida\r\n"}},
    {0x419,
     "ru",
     {"Запуск Tarvo Package Manager\r\n", "Tarvo Package Manager остановлен\r\n",
      "Не удалось правильно запустить Tarvo Package Manager\r\n",
      "Не удалось правильно завершить работу Tarvo Package Manager\r\n",
      "Tarvo Package Manager не удалось инициализировать память\r\n",
      "Не удалось запустить Tarvo Package Manager из-за ошибки сети.\r\n",
      "Не удалось инициализировать сокеты\r\n",
      "Tarvo Package Manager отменил прерванную установку или удаление\r\n",
      "Tarvo Package Manager завершил прерванную установку или удаление\r\n"}},
    {0x41D,
     "sv",
     {"Tarvo Package Manager startar\r\n", "Tarvo Package Manager har stoppats\r\n",
      "Tarvo Package Manager kunde inte starta korrekt\r\n",
      "Tarvo Package Manager kunde inte avslutas korrekt\r\n",
      "Tarvo Package Manager kunde inte initiera minnet\r\n",
      "Tarvo Package Manager kunde inte starta på grund av ett nätverksfel.\r\n",
      "Det gick inte att initiera socketar\r\n",
      "Tarvo Package Manager återställde en avbruten installation eller borttagning\r\n",
      "Tarvo Package Manager slutförde en avbruten installation eller borttagning\r\n"}},
    {0x41F,
     "tr",
     {"Tarvo Package Manager başlatılıyor\r\n", "Tarvo Package Manager durduruldu\r\n",
      "Tarvo Package Manager düzgün başlatılamadı\r\n",
      "Tarvo Package Manager düzgün kapatılamadı\r\n",
      "Tarvo Package Manager belleği başlatamadı\r\n",
      "Tarvo Package Manager bir ağ hatası nedeniyle başlatılamadı.\r\n",
      "Yuvalar başlatılamadı\r\n",
      "Tarvo Package Manager yarıda kalan bir yükleme veya kaldırma işlemini geri aldı\r\n",
      "Tarvo Package Manager yarıda kalan bir yükleme veya kaldırma işlemini tamamladı\r\n"}},
    {0x804,
     "zh",
     {"Tarvo Package Manager 已启动\r\n", "Tarvo Package Manager 已停止\r\n",
      "Tarvo Package Manager 未能正常启动\r\n", "Tarvo Package Manager 未能正常关闭\r\n",
      "Tarvo Package Manager 未能初始化内存\r\n",
      "由于网络错误，Tarvo Package Manager 未能启动。\r\n", "无法初始化套接字\r\n",
      "Tarvo Package Manager 已回滚中断的安装或删除\r\n",
      "Tarvo Package Manager 已完成中断的安装或删除\r\n"}},
};

// These two must equal the identifiers of the Chinese rows, because languageOfLocale returns them
// without looking at the table. If a row's identifier were changed alone, messageText would no
// longer find it and Chinese users would get English.
constexpr uint16_t kTraditionalChinese = 0x404;
constexpr uint16_t kSimplifiedChinese = 0x804;

// Scans the rows for an exact match and returns a pointer into the constant table, or null when
// there is none. The choice of a fallback is left to the caller.
const Language* findLanguage(uint16_t id) {
    for (const Language& language : kLanguages) {
        if (language.id == id) {
            return &language;
        }
    }
    return nullptr;
}

// Lowers a copy byte by byte, so that the parts of a locale name compare regardless of case: "DE"
// becomes "de" and "TW" becomes "tw". Empty text stays empty.
std::string lowerCase(std::string_view text) {
    std::string lower;
    for (char c : text) {
        // The inner cast is needed because tolower accepts only EOF or values of unsigned char.
        // Where char is signed, a byte above 0x7F would otherwise arrive as a negative number,
        // which is undefined behaviour.
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower;
}

}  // namespace

// Picks the row by language, then the text by the position of the identifier. For example,
// kEventStopped stands at index 1, so with language 0x407 the answer is texts[1] of the German
// row, "Tarvo Package Manager beendet" and its line end. An unknown language still gives a text,
// while an unknown identifier gives null, which the caller has to check. The result is a literal
// and must not be freed.
const char* messageText(uint32_t id, uint16_t language) {
    const Language* found = findLanguage(language);
    if (found == nullptr) {
        // This relies on the table keeping its English row. The result is used below without
        // another check, so removing that row would lead to a null dereference for each language
        // without a row.
        found = findLanguage(kLanguageEnglish);
    }
    // The identifier is searched for and not used as an index, so the event numbers may have gaps
    // and need not follow the order of the texts.
    for (size_t i = 0; i < kMessageCount; ++i) {
        if (kIdentifiers[i] == id) {
            return found->texts[i];
        }
    }
    return nullptr;
}

// Returns a new vector in table order, beginning with 0x404. The row type is private to this file;
// with this list and messageIdentifiers a caller can still walk the whole table by passing each
// pair to messageText.
std::vector<uint16_t> messageLanguages() {
    std::vector<uint16_t> ids;
    for (const Language& language : kLanguages) {
        ids.push_back(language.id);
    }
    return ids;
}

// Copies the list in the order of the texts, so position i here is also the position of the text
// in a row.
std::vector<uint32_t> messageIdentifiers() {
    return std::vector<uint32_t>(std::begin(kIdentifiers), std::end(kIdentifiers));
}

// Cuts a locale name down to its language and territory and maps them to a row's identifier.
// "de_AT.UTF-8" loses its codeset, splits into "de" and "at", and gives 0x407; "pt_BR" gives
// 0x416. The territory matters for Chinese alone, so the regional forms of the other languages
// share one row.
uint16_t languageOfLocale(std::string_view locale) {
    // language[_territory][.codeset][@modifier]
    locale = locale.substr(0, locale.find_first_of(".@"));
    // Without an underscore this is npos, and the substr below then takes the whole name, so "fr"
    // gives the same language as "fr_FR".
    const size_t underscore = locale.find('_');
    std::string language = lowerCase(locale.substr(0, underscore));
    // The npos case needs its own branch: npos + 1 wraps round to 0, and the language would be
    // read a second time as the territory.
    const std::string territory =
        underscore == std::string_view::npos ? "" : lowerCase(locale.substr(underscore + 1));
    // Chinese is settled before the table search because a row's code carries only the language,
    // while the two Chinese rows differ by territory. "zh_HK.UTF-8" gives 0x404; "zh_CN", "zh_SG"
    // and a plain "zh" give 0x804.
    if (language == "zh") {
        const bool traditional = territory == "tw" || territory == "hk" || territory == "mo";
        return traditional ? kTraditionalChinese : kSimplifiedChinese;
    }
    // The table has one Norwegian row, under "nb". The general code "no" and Nynorsk "nn" are
    // renamed to it, so "nn_NO" reaches 0x414 and not the English fallback.
    if (language == "no" || language == "nn") {
        language = "nb";
    }
    for (const Language& entry : kLanguages) {
        // A name without a language part, such as ".UTF-8" or "_DE", leaves the language empty. It
        // is not allowed to match a row and falls through to English.
        if (!language.empty() && language == entry.code) {
            return entry.id;
        }
    }
    // The names "C" and "POSIX" also end here, as does a language without a row, such as "el_GR".
    return kLanguageEnglish;
}

// Follows the POSIX precedence, in which LC_ALL overrides LC_MESSAGES and LC_MESSAGES overrides
// LANG. The environment is read at each call and nothing is cached. With LC_ALL empty, LC_MESSAGES
// "sv_SE.UTF-8" and LANG "de_DE", the second variable decides and the answer is 0x41D.
uint16_t processLanguage() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const auto value = host::environmentVariable(variable);
        // An empty variable counts as unset and the next one is tried. The first non-empty one
        // ends the search even when its language has no row: LC_ALL "C" with LANG "fr_FR" gives
        // English, not French.
        if (value && !value->empty()) {
            return languageOfLocale(*value);
        }
    }
    // Reached when all three variables are unset or empty.
    return kLanguageEnglish;
}
