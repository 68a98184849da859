/*
 * Checks how the summary's language is chosen: where the detection sample ends, when the detector
 * is asked and when its answer counts, and whether CLD2 gives usable answers on real sentences.
 * The middle test uses a fake detector that notes whether it was called, so it covers the rules
 * alone; the last one puts the same rules on top of CLD2.
 */
#include "summary/language.h"

#include <gtest/gtest.h>

namespace orvane::summary {
namespace {

// The result is the byte offset at which a character starts, at most 500, and the sample stops
// just before it. For a short text it is the start of the last character, so "abc" gives 2 and
// samples "ab"; an empty text has no character to stop at.
TEST(LanguageSample, EndsOnACharacterAtOrBefore500) {
  EXPECT_EQ(language_sample_end(""), std::nullopt);
  EXPECT_EQ(language_sample_end("abc"), 2u);
  EXPECT_EQ(language_sample_end(std::string(501, 'a')), 500u);
  EXPECT_EQ(language_sample_end(std::string(900, 'a')), 500u);
  // A two-byte character starting at 499 straddles 500: the sample ends before it.
  EXPECT_EQ(language_sample_end(std::string(499, 'a') + "\xC3\xA9" + "zz"), 499u);
}

// An answer counts only above 0.9, so 0.95 passes and exactly 0.9 does not. Everything that fails
// on the way ends in "en".
TEST(ResolveLanguage, SettingShortTextsAndConfidence) {
  const std::string sampled(60, 'x');
  struct Case {
    const char* what;
    std::string setting;
    std::string transcript;
    std::optional<Detection> detected;
    std::string language;
    // Tells apart two ways of reaching "en": at 49 bytes the detector must not be called, while at
    // a confidence of 0.9 it is called and its answer dropped.
    bool asked;
  } cases[] = {
      {"a setting is used unchecked", "xx", sampled, std::nullopt, "xx", false},
      {"49 bytes are too short", "auto", std::string(49, 'x'), Detection{DetectedLanguage::french, "fr", 1}, "en",
       false},
      {"50 bytes are sampled", "auto", std::string(50, 'x'), Detection{DetectedLanguage::french, "fr", 0.95}, "fr",
       true},
      {"0.9 is not enough", "auto", sampled, Detection{DetectedLanguage::french, "fr", 0.9}, "en", true},
      {"a language outside the table", "auto", sampled, Detection{DetectedLanguage::other, "ru", 0.99}, "en", true},
      {"nothing detected", "auto", sampled, std::nullopt, "en", true},
  };
  for (const auto& c : cases) {
    bool asked = false;
    auto detector = [&](std::string_view) {
      asked = true;
      return c.detected;
    };
    EXPECT_EQ(resolve_summary_language(c.setting, c.transcript, detector), c.language) << c.what;
    EXPECT_EQ(asked, c.asked) << c.what;
  }
}

TEST(Cld2, NamesTheEightInterfaceLanguages) {
  struct Case {
    std::string code;
    std::string text;
  } cases[] = {
      {"en", "We went over the quarterly numbers and agreed that the marketing budget should move to the new "
             "product launch next month, while the support team hires two more people before the holidays."},
      {"pt", "Revisamos os números do trimestre e concordamos que o orçamento de marketing deve ir para o "
             "lançamento do novo produto no próximo mês, enquanto a equipe de suporte contrata mais duas pessoas."},
      {"es", "Revisamos las cifras del trimestre y acordamos que el presupuesto de marketing debe pasar al "
             "lanzamiento del nuevo producto el próximo mes, mientras el equipo de soporte contrata a dos personas."},
      {"fr", "Nous avons passé en revue les chiffres du trimestre et convenu que le budget marketing doit aller au "
             "lancement du nouveau produit le mois prochain, pendant que l'équipe d'assistance recrute deux personnes."},
      {"de", "Wir haben die Quartalszahlen besprochen und vereinbart, dass das Marketingbudget im nächsten Monat in "
             "die Einführung des neuen Produkts fließt, während das Support-Team noch zwei Leute einstellt."},
      {"it", "Abbiamo esaminato i numeri del trimestre e concordato che il budget di marketing passi al lancio del "
             "nuovo prodotto il mese prossimo, mentre il team di assistenza assume altre due persone."},
      {"ja", "四半期の数字を確認し、マーケティング予算は来月の新製品の発売に回すことで合意しました。"
             "サポートチームは休暇の前にさらに二人を採用します。会議の最後に次の打ち合わせの日程を決めました。"},
      {"zh", "我们回顾了本季度的数据，并一致同意下个月把市场营销预算用于新产品的发布，"
             "同时支持团队将在假期之前再招聘两名员工。会议最后我们确定了下一次会议的时间。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_summary_language("auto", c.text, detect_with_cld2), c.code) << c.text;
    // The detector is also called directly, because the resolved "en" alone could be the fallback.
    // The bounds keep the confidence on a scale from 0 to 1, the one the 0.9 limit is written for.
    auto found = detect_with_cld2(c.text);
    ASSERT_TRUE(found.has_value()) << c.code;
    EXPECT_GT(found->confidence, 0.9) << c.code;
    EXPECT_LE(found->confidence, 1.0) << c.code;
  }
  // Digits and punctuation belong to no language, so the result must be empty and not a weak
  // guess.
  EXPECT_EQ(detect_with_cld2("1234 5678 !!!"), std::nullopt);
}

}  // namespace
}  // namespace orvane::summary
