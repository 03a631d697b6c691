/*
 * Holds the wording of the language-model requests, hands out the current wording and recognises
 * known wording. builtInPrompt maps a request, a role and a detail level to one current text,
 * while the functions in Constants gather current and earlier texts into sets that a stored prompt
 * can be compared with. The texts are views of string literals fixed at compile time; each set
 * copies what it needs on first use and stays unchanged afterwards. For the summary and the
 * combined analysis a text therefore plays two parts: editing it changes both what builtInPrompt
 * returns and what the matching set recognises.
 */
#include "common/prompts.h"

// The texts are raw literals so that they read exactly as the model receives
// them: each line break is one line feed, and "\n" inside the JSON examples
// is the two-character JSON escape, not a line break. The last line has no
// line feed after it.

namespace mirel::common {

// 206 bytes.
constinit const std::string_view defaultTitleSystemPrompt = R"PROMPT(You generate short titles. Output ONLY the title, nothing else. No thinking, no explanation, no quotes. Do not include any reasoning or thought process. Do not start with phrases like 'Okay' or 'I need to'.)PROMPT";

// 247 bytes.
constinit const std::string_view defaultTitleUserPrompt = R"PROMPT(Create a title for this transcript. Rules:
- Maximum 6 words
- No quotes, no explanation, no thinking
- Do NOT start with "Okay", "Let me", "I need", or similar phrases
- Your ENTIRE response must be ONLY the title itself

Transcript:
{transcript})PROMPT";

// 245 bytes.
constinit const std::string_view defaultTagsSystemPrompt = R"PROMPT(You generate 1-2 short categorization tags. Output ONLY 1 or 2 tags separated by comma, nothing else. Never output more than 2 tags. Each tag must be a single short word or hyphenated phrase, maximum 20 characters. Do not explain your reasoning.)PROMPT";

// 382 bytes.
constinit const std::string_view defaultTagsUserPrompt = R"PROMPT(Generate EXACTLY 1 or 2 tags for this transcript. IMPORTANT: Output only 1 or 2 tags, no more.
Rules:
- MAXIMUM 2 tags
- Each tag maximum 20 characters
- Single words or hyphenated phrases only
- All lowercase
- No quotes, no explanation, no reasoning
- Separate with comma if 2 tags
- Focus on the main topic
- Your ENTIRE response must be ONLY the tag(s)

Transcript:
{transcript})PROMPT";

// 189 bytes.
constinit const std::string_view defaultSentimentSystemPrompt = R"PROMPT(You analyze speaker sentiment in transcripts. Output ONLY valid JSON mapping speaker names to sentiment labels. No thinking, no explanation. Do not include any reasoning or thought process.)PROMPT";

// 598 bytes.
constinit const std::string_view defaultSentimentUserPrompt = R"PROMPT(Analyze the sentiment of each speaker in this transcript.
Rules:
- Output a JSON object mapping each speaker name to their sentiment
- Use exactly one of these labels: "positive", "negative", "neutral", "mixed"
- If the transcript has speaker labels like [Alice], use those names as keys
- If there is only one speaker or no speaker labels, use the key "overall"
- No quotes around the JSON, no explanation, no reasoning
- Your ENTIRE response must be ONLY the JSON object

Example: {"Alice": "positive", "Bob": "neutral"}
Example (single speaker): {"overall": "positive"}

Transcript:
{transcript})PROMPT";

// 194 bytes.
constinit const std::string_view defaultCombinedSystemPromptBasic = R"PROMPT(You analyze transcripts and produce structured JSON output. You MUST respond with a single valid JSON object only. No text before or after the JSON. Do not wrap the JSON in markdown code fences.)PROMPT";

// 240 bytes.
constinit const std::string_view defaultCombinedSystemPromptDetailed = R"PROMPT(You analyze transcripts and produce structured JSON output with comprehensive, highly detailed summaries. You MUST respond with a single valid JSON object only. No text before or after the JSON. Do not wrap the JSON in markdown code fences.)PROMPT";

// 1933 bytes.
constinit const std::string_view defaultCombinedUserPromptBasic = R"PROMPT(Analyze this transcript and respond with a JSON object containing these fields:
- "reasoning": your analysis and thought process (be as detailed as needed)
- "title": a short descriptive title (maximum 6 words)
- "summary": a thorough bullet-point list covering every topic, detail, and decision discussed. Each bullet starts with "- ". Include specific names, numbers, dates, and key terms mentioned. Cover all topics — do not skip or merge distinct points. Capture decisions, opinions, and conclusions. Include any problems or open questions raised. Do not add introductory sentences — start directly with bullet points. If actionable items or todos were discussed, add a separate line "Actionables:" followed by its own bullet-point list.
- "tags": an array of 1-2 lowercase categorization tags (each max 20 characters, single words or hyphenated phrases)
- "sentiment": an object mapping each speaker name to their sentiment. Use exactly one of these labels: "positive", "negative", "neutral", "mixed". If the transcript has speaker labels like [Alice], use those names as keys. If there is only one speaker or no speaker labels, use the key "overall".

Respond ONLY with valid JSON. Example format:
{"reasoning": "The transcript covers...", "title": "Weekly Team Sync Meeting", "summary": "- Discussed Q3 roadmap priorities and agreed to focus on mobile-first approach\n- Revenue target set at $2.4M for Q3, up 15% from Q2\n- Agreed on new hire timeline: 2 backend engineers by August\n- Reviewed beta launch feedback: 87% positive, main complaint is onboarding flow\n- Sarah raised concerns about API rate limiting under load\nActionables:\n- Draft Q3 roadmap document by Friday (Mike)\n- Schedule backend interviews for next week (Lisa)\n- Create onboarding improvement proposal (Sarah)", "tags": ["meeting", "planning"], "sentiment": {"Sarah": "neutral", "Mike": "positive", "Lisa": "positive"}}

Transcript:
{transcript})PROMPT";

// 3119 bytes.
constinit const std::string_view defaultCombinedUserPromptDetailed = R"PROMPT(Analyze this transcript and respond with a JSON object containing these fields:
- "reasoning": your analysis and thought process (be as detailed as needed)
- "title": a short descriptive title (maximum 6 words)
- "summary": a comprehensive, highly detailed summary that captures the full content so the reader does not need to re-read the transcript. Organize into sections with headers where appropriate (e.g., "Key Discussion Points:", "Decisions Made:", "Details & Context:", "Actionables:"). Use "- " for main bullets and "  - " for sub-bullets with additional detail. Include ALL specific names, numbers, dates, deadlines, URLs, and technical terms. Capture the substance of key statements — paraphrase closely or quote directly when exact wording matters. For each topic, provide full context: what was said, by whom if identifiable, what was decided, and reasoning given. Include problems raised, concerns, disagreements, and open questions. Do not abbreviate or skip any substantive content. Do not add introductory sentences — start directly with content. If actionable items were discussed, include a dedicated "Actionables:" section with owner and deadline for each.
- "tags": an array of 1-2 lowercase categorization tags (each max 20 characters, single words or hyphenated phrases)
- "sentiment": an object mapping each speaker name to their sentiment. Use exactly one of these labels: "positive", "negative", "neutral", "mixed". If the transcript has speaker labels like [Alice], use those names as keys. If there is only one speaker or no speaker labels, use the key "overall".

Respond ONLY with valid JSON. Example format:
{"reasoning": "The transcript covers...", "title": "Weekly Team Sync Meeting", "summary": "Key Discussion Points:\n- Q3 roadmap priorities were reviewed in detail\n  - Team agreed to shift to mobile-first approach based on analytics showing 68% mobile traffic\n  - Mike proposed deprecating the legacy desktop widget, Sarah disagreed citing enterprise client dependencies\n  - Compromise reached: maintain desktop widget through Q3, revisit in October\n- Revenue targets for Q3\n  - Target set at $2.4M, representing 15% increase over Q2 actual of $2.09M\n  - Growth expected primarily from new enterprise tier launched in June\n- Beta launch customer feedback analysis\n  - 87% overall positive sentiment across 342 survey responses\n  - Top complaint: onboarding flow takes average 12 minutes, target is under 5\n  - Second issue: users confused by permissions dialog on first launch\nDecisions Made:\n- Hire 2 backend engineers by August 15 to support API scaling\n- Adopt mobile-first design approach for all new features starting July 1\nActionables:\n- Draft Q3 roadmap document by Friday EOD (Mike)\n- Schedule backend engineer interviews for next Tuesday and Thursday (Lisa)\n- Create onboarding improvement proposal with mockups by July 10 (Sarah)\n- Send beta feedback report to executive team by Monday (James)", "tags": ["meeting", "planning"], "sentiment": {"Sarah": "mixed", "Mike": "positive", "Lisa": "positive", "James": "neutral"}}

Transcript:
{transcript})PROMPT";

// 1560 bytes.
constinit const std::string_view legacyCombinedUserPromptBasicNoSentiment = R"PROMPT(Analyze this transcript and respond with a JSON object containing these fields:
- "reasoning": your analysis and thought process (be as detailed as needed)
- "title": a short descriptive title (maximum 6 words)
- "summary": a thorough bullet-point list covering every topic, detail, and decision discussed. Each bullet starts with "- ". Include specific names, numbers, dates, and key terms mentioned. Cover all topics — do not skip or merge distinct points. Capture decisions, opinions, and conclusions. Include any problems or open questions raised. Do not add introductory sentences — start directly with bullet points. If actionable items or todos were discussed, add a separate line "Actionables:" followed by its own bullet-point list.
- "tags": an array of 1-2 lowercase categorization tags (each max 20 characters, single words or hyphenated phrases)

Respond ONLY with valid JSON. Example format:
{"reasoning": "The transcript covers...", "title": "Weekly Team Sync Meeting", "summary": "- Discussed Q3 roadmap priorities and agreed to focus on mobile-first approach\n- Revenue target set at $2.4M for Q3, up 15% from Q2\n- Agreed on new hire timeline: 2 backend engineers by August\n- Reviewed beta launch feedback: 87% positive, main complaint is onboarding flow\n- Sarah raised concerns about API rate limiting under load\nActionables:\n- Draft Q3 roadmap document by Friday (Mike)\n- Schedule backend interviews for next week (Lisa)\n- Create onboarding improvement proposal (Sarah)", "tags": ["meeting", "planning"]}

Transcript:
{transcript})PROMPT";

// 2728 bytes.
constinit const std::string_view legacyCombinedUserPromptDetailedNoSentiment = R"PROMPT(Analyze this transcript and respond with a JSON object containing these fields:
- "reasoning": your analysis and thought process (be as detailed as needed)
- "title": a short descriptive title (maximum 6 words)
- "summary": a comprehensive, highly detailed summary that captures the full content so the reader does not need to re-read the transcript. Organize into sections with headers where appropriate (e.g., "Key Discussion Points:", "Decisions Made:", "Details & Context:", "Actionables:"). Use "- " for main bullets and "  - " for sub-bullets with additional detail. Include ALL specific names, numbers, dates, deadlines, URLs, and technical terms. Capture the substance of key statements — paraphrase closely or quote directly when exact wording matters. For each topic, provide full context: what was said, by whom if identifiable, what was decided, and reasoning given. Include problems raised, concerns, disagreements, and open questions. Do not abbreviate or skip any substantive content. Do not add introductory sentences — start directly with content. If actionable items were discussed, include a dedicated "Actionables:" section with owner and deadline for each.
- "tags": an array of 1-2 lowercase categorization tags (each max 20 characters, single words or hyphenated phrases)

Respond ONLY with valid JSON. Example format:
{"reasoning": "The transcript covers...", "title": "Weekly Team Sync Meeting", "summary": "Key Discussion Points:\n- Q3 roadmap priorities were reviewed in detail\n  - Team agreed to shift to mobile-first approach based on analytics showing 68% mobile traffic\n  - Mike proposed deprecating the legacy desktop widget, Sarah disagreed citing enterprise client dependencies\n  - Compromise reached: maintain desktop widget through Q3, revisit in October\n- Revenue targets for Q3\n  - Target set at $2.4M, representing 15% increase over Q2 actual of $2.09M\n  - Growth expected primarily from new enterprise tier launched in June\n- Beta launch customer feedback analysis\n  - 87% overall positive sentiment across 342 survey responses\n  - Top complaint: onboarding flow takes average 12 minutes, target is under 5\n  - Second issue: users confused by permissions dialog on first launch\nDecisions Made:\n- Hire 2 backend engineers by August 15 to support API scaling\n- Adopt mobile-first design approach for all new features starting July 1\nActionables:\n- Draft Q3 roadmap document by Friday EOD (Mike)\n- Schedule backend engineer interviews for next Tuesday and Thursday (Lisa)\n- Create onboarding improvement proposal with mockups by July 10 (Sarah)\n- Send beta feedback report to executive team by Monday (James)", "tags": ["meeting", "planning"]}

Transcript:
{transcript})PROMPT";

// 1095 bytes.
constinit const std::string_view legacyCombinedUserPromptConcise = R"PROMPT(Analyze this transcript and respond with a JSON object containing these fields:
- "reasoning": your analysis and thought process (be as detailed as needed)
- "title": a short descriptive title (maximum 6 words)
- "summary": a bullet-point list of the core details and topics discussed. Each bullet starts with "- ". Be factual and concise but do not leave out details. Do not add introductory sentences — start directly with bullet points. If actionable items or todos were discussed, add a separate line "Actionables:" followed by its own bullet-point list.
- "tags": an array of 1-2 lowercase categorization tags (each max 20 characters, single words or hyphenated phrases)

Respond ONLY with valid JSON. Example format:
{"reasoning": "The transcript covers...", "title": "Weekly Team Sync Meeting", "summary": "- Discussed Q3 roadmap priorities\n- Agreed on new hire timeline for backend team\n- Reviewed customer feedback from beta launch\nActionables:\n- Draft Q3 roadmap document by Friday\n- Schedule interviews for next week", "tags": ["meeting", "planning"]}

Transcript:
{transcript})PROMPT";

// 240 bytes.
constinit const std::string_view defaultSummarySystemPromptBasic = R"PROMPT(You write thorough bullet-point summaries that capture all substantive content. Output ONLY the summary text, nothing else. No thinking, no explanation. Do not include any reasoning or thought process. Begin directly with the bullet points.)PROMPT";

// 273 bytes.
constinit const std::string_view defaultSummarySystemPromptDetailed = R"PROMPT(You write comprehensive, highly detailed summaries that serve as a complete reference of the original content. Output ONLY the summary text, nothing else. No thinking, no explanation. Do not include any reasoning or thought process. Begin directly with the summary content.)PROMPT";

// 202 bytes.
constinit const std::string_view legacySummarySystemPromptConcise = R"PROMPT(You write concise bullet-point summaries. Output ONLY the summary text, nothing else. No thinking, no explanation. Do not include any reasoning or thought process. Begin directly with the bullet points.)PROMPT";

// 855 bytes.
constinit const std::string_view defaultSummaryUserPromptBasic = R"PROMPT(Summarize this transcript as a thorough bullet-point list covering every topic, detail, and decision discussed.
Rules:
- Use "- " for each bullet point
- Each bullet should capture one specific point with enough context to be understood on its own
- Include specific names, numbers, dates, deadlines, and key terms that were mentioned
- Cover all topics discussed — do not skip or merge distinct points
- Capture decisions made, opinions expressed, and conclusions reached
- Include any problems, concerns, or open questions that were raised
- Do not add introductory sentences or paragraphs — start directly with bullet points
- If actionable items or todos were discussed, add a separate section "Actionables:" with its own bullet-point list
- Do NOT start with reasoning like "Okay", "Let me", "I need to", or any preamble

Transcript:
{transcript})PROMPT";

// 1227 bytes.
constinit const std::string_view defaultSummaryUserPromptDetailed = R"PROMPT(Create a comprehensive, highly detailed summary of this transcript that captures the full content so the reader does not need to re-read the original.
Rules:
- Organize into sections with headers where appropriate (e.g., "Key Discussion Points:", "Decisions Made:", "Details & Context:", "Actionables:")
- Use "- " for main bullet points and "  - " for sub-bullets providing additional detail
- Include ALL specific names, numbers, dates, deadlines, URLs, and technical terms mentioned
- Capture the substance of key statements — paraphrase closely or quote directly when the exact wording matters
- For each topic discussed, provide the full context: what was said, by whom (if identifiable), what was decided, and any reasoning given
- Include any problems raised, concerns expressed, disagreements, and open questions
- Do not abbreviate, merge, or skip any substantive content from the transcript
- Do not add introductory sentences — start directly with the content
- If actionable items or todos were discussed, add a dedicated "Actionables:" section listing each item with its owner and deadline if mentioned
- Do NOT start with reasoning like "Okay", "Let me", "I need to", or any preamble

Transcript:
{transcript})PROMPT";

// 587 bytes.
constinit const std::string_view legacySummaryUserPromptConcise = R"PROMPT(Summarize this transcript as a bullet-point list of the core details and topics discussed.
Rules:
- Use "- " for each bullet point
- Each bullet should capture one key detail, decision, or topic
- Be factual and concise but do not leave out any details that have been covered
- Do not add introductory sentences or paragraphs — start directly with bullet points
- If actionable items or todos were discussed, add a separate section "Actionables:" with its own bullet-point list
- Do NOT start with reasoning like "Okay", "Let me", "I need to", or any preamble

Transcript:
{transcript})PROMPT";

namespace Constants {

namespace {

using Set = std::unordered_set<std::string>;

// Copies the given texts into a set that owns its strings, so the result no longer depends on the
// views passed in. Two identical texts would collapse into one element: membership stays right,
// but the size falls below the length of the list. An empty list gives an empty set. Each caller
// keeps the result in a function-local static, so the copying of several kilobytes happens once
// per set and not at every lookup.
Set makeSet(std::initializer_list<std::string_view> texts) {
  Set set;
  // emplace builds the string from the view; insert would not compile here, because the conversion
  // from std::string_view to std::string is explicit. The view's full length is copied, line feeds
  // included, so the element equals the literal byte for byte.
  for (auto text : texts) set.emplace(text);
  return set;
}

}  // namespace

// Recognises the user prompt of the combined analysis in its two current and three earlier
// wordings. The two NoSentiment texts are the current ones without the "sentiment" field and its
// entry in the example; the concise one also has a shorter summary instruction. A hit tells only
// that the text is built in, not which level it was written for, so a stored copy of the detailed
// text does not hold later requests at the detailed level: the level passed to builtInPrompt
// decides.
const Set& knownDefaultCombinedUserPrompts() {
  // When a current text is reworded, its former wording has to stay as a legacy constant and be
  // listed here. Otherwise a stored copy of it is no longer found and counts as the user's own
  // prompt from then on. One byte decides: the basic text of 1933 bytes stored with a line feed
  // after it has 1934 bytes and does not match.
  static const Set set = makeSet({defaultCombinedUserPromptBasic, defaultCombinedUserPromptDetailed,
                                  legacyCombinedUserPromptBasicNoSentiment,
                                  legacyCombinedUserPromptDetailedNoSentiment,
                                  legacyCombinedUserPromptConcise});
  // The reference is to a static object, so callers can hold it without copying until static
  // objects are destroyed at program exit. Being const, the set can be read from several threads
  // at once after it is built.
  return set;
}

// Recognises the system prompt of the combined analysis. Its two texts differ only in the words
// "with comprehensive, highly detailed summaries", 46 bytes with the leading space, which is the
// difference between 194 and 240 bytes. Both end with the same demand for one bare JSON object
// without code fences, so an edit to that demand belongs in both.
const Set& knownDefaultCombinedSystemPrompts() {
  // No earlier wording is listed for this setting. Rewording either constant calls for a legacy
  // constant here as well, or a stored copy of the old text would be taken for the user's own.
  static const Set set =
      makeSet({defaultCombinedSystemPromptBasic, defaultCombinedSystemPromptDetailed});
  return set;
}

// Recognises the user prompt of the separate summary request: basic, detailed and the earlier
// concise wording. These texts ask for plain text, whereas the combined ones ask for a JSON object
// with a "summary" field. The combined texts are therefore not listed here; one of them stored
// under the summary setting would not be recognised and would count as the user's own.
const Set& knownDefaultSummaryUserPrompts() {
  // The concise text stays listed although builtInPrompt does not return it. Without it, settings
  // that still hold those 587 bytes would keep sending the old instructions whatever level is
  // chosen.
  static const Set set = makeSet({defaultSummaryUserPromptBasic, defaultSummaryUserPromptDetailed,
                                  legacySummaryUserPromptConcise});
  return set;
}

// Recognises the system prompt of the separate summary request. The concise text differs from the
// basic one only in its first sentence, "concise bullet-point summaries" against "thorough
// bullet-point summaries that capture all substantive content", yet it needs an entry of its own
// because the comparison knows no near match.
const Set& knownDefaultSummarySystemPrompts() {
  // System and user prompts are stored under separate settings and looked up in separate sets. One
  // can be recognised and give way to the current text while the other is kept as the user's own,
  // so a request may combine a built-in prompt with a custom one.
  static const Set set = makeSet({defaultSummarySystemPromptBasic,
                                  defaultSummarySystemPromptDetailed,
                                  legacySummarySystemPromptConcise});
  return set;
}

// The labels a sentiment may have. The same four words are spelled out in
// defaultSentimentUserPrompt and in both current combined user prompts, so adding or renaming a
// label means editing those three texts as well as this set. If only the texts changed, the model
// would be told to answer with a label that this set does not contain. "overall" is absent because
// the prompts use it as a key in place of a speaker name, not as a label.
const Set& validSentimentLabels() {
  // Filled directly from literals, not through makeSet, since these words are not prompt
  // constants. The comparison is exact: "Positive" or "neutral " with a trailing space is not
  // found, so a model's answer has to be normalised first if such spellings are to count.
  static const Set set = {"positive", "negative", "neutral", "mixed"};
  return set;
}

}  // namespace Constants

// Picks the text by request first, then by role, then by level where the request has levels. For
// example, summary, user and detailed give defaultSummaryUserPromptDetailed with 1227 bytes, while
// title, system and detailed give the same 206 bytes as title, system and basic. The returned view
// points at a string literal, so it stays valid for the whole run and the caller frees nothing.
// The placeholder is still in the user texts. The function reads no settings; whether a stored
// prompt goes first is decided by the caller.
std::string_view builtInPrompt(PromptRequest request, PromptRole role,
                               Constants::SummaryDetailLevel level) {
  // Only the exact value detailed selects the detailed texts, and any other level falls to the
  // basic ones. A further level added to the enumeration would thus silently read as basic until
  // it is handled here.
  const bool detailed = level == Constants::SummaryDetailLevel::detailed;
  // There is no default label, so compilers that warn about unhandled enumerators can point here
  // when a request is added. Each case returns on every path, so none falls through into the next.
  switch (request) {
    // One request that asks for title, summary, tags and sentiment together, as fields of a single
    // JSON object. The limits given for the separate requests, 6 words for a title and 2 tags of
    // at most 20 characters, are repeated in these user texts and have to be kept in step by hand.
    case PromptRequest::combinedAnalysis:
      // Both roles of a request have to be asked for with the same level, because the detailed
      // instructions are spread over the system and the user text. Here and below, a role other
      // than system gives the user text.
      if (role == PromptRole::system) {
        return detailed ? defaultCombinedSystemPromptDetailed : defaultCombinedSystemPromptBasic;
      }
      // These texts contain braces of their own in the JSON example. The transcript therefore has
      // to be put in by replacing the exact word {transcript}; a formatting function such as
      // std::format would stumble over the other braces.
      return detailed ? defaultCombinedUserPromptDetailed : defaultCombinedUserPromptBasic;
    // Asks for the summary alone, as plain text. The basic pair wants one bullet list from the
    // first line on, while the detailed pair allows section headers and sub-bullets. Mixing levels
    // would give the model a system text that says to begin with bullet points and a user text
    // that asks for headers.
    case PromptRequest::summary:
      if (role == PromptRole::system) {
        return detailed ? defaultSummarySystemPromptDetailed : defaultSummarySystemPromptBasic;
      }
      return detailed ? defaultSummaryUserPromptDetailed : defaultSummaryUserPromptBasic;
    // The answer is expected as bare text, at most 6 words and without quotes. The level is
    // ignored, so callers may pass either one.
    case PromptRequest::title:
      return role == PromptRole::system ? defaultTitleSystemPrompt : defaultTitleUserPrompt;
    // The answer is expected as one or two tags separated by a comma, unlike the JSON array of the
    // combined analysis, so the two replies need different parsing.
    case PromptRequest::tags:
      return role == PromptRole::system ? defaultTagsSystemPrompt : defaultTagsUserPrompt;
    // The answer is expected as a JSON object from speaker name to label, the same shape as the
    // "sentiment" field of the combined analysis. With one speaker or no speaker labels its only
    // key is "overall".
    case PromptRequest::sentiment:
      return role == PromptRole::system ? defaultSentimentSystemPrompt : defaultSentimentUserPrompt;
  }
  // Reached only when request holds a number that is no named enumerator, for instance after a
  // cast. The result is then a view of length zero instead of undefined behaviour from running off
  // the end.
  return {};
}

}  // namespace mirel::common
