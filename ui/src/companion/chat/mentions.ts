// The rules that turn the chat input's text into a task: which completion
// list the caret is in, what a chosen candidate inserts, which files and
// images a text mentions, and whether it is a flow command. Pure functions,
// so the input component only wires them to the field.

import type { FlowCollection, FlowSummary, WorkspaceFileHit } from '../../shared/records';

/** An image the shell stored in its uploads folder for the next task. */
export interface AttachedImage {
  path: string;
  name: string;
}

export type CompletionKind = 'mention' | 'slash';

export interface Trigger {
  completion: CompletionKind;
  /** The characters typed after the trigger character, up to the caret. */
  query: string;
  /** Index of the trigger character in the text. */
  anchor: number;
}

const MENTION_TRIGGER = /@([^\s@]*)$/;
const SLASH_TRIGGER = /\/([A-Za-z0-9_.-]*)$/;

/** The completion the caret is in, or null. The trigger that begins further left wins. */
export function detectTrigger(text: string, caret: number): Trigger | null {
  const before = text.slice(0, Math.max(0, Math.min(caret, text.length)));
  const mention = MENTION_TRIGGER.exec(before);
  const slash = SLASH_TRIGGER.exec(before);
  if (mention !== null && (slash === null || mention.index < slash.index)) {
    return { completion: 'mention', query: mention[1] ?? '', anchor: mention.index };
  }
  if (slash !== null) return { completion: 'slash', query: slash[1] ?? '', anchor: slash.index };
  return null;
}

/** Whether the text still holds the trigger character and its query where the trigger was found. */
export function holdsTrigger(text: string, trigger: Trigger): boolean {
  const character = trigger.completion === 'mention' ? '@' : '/';
  return text.startsWith(character + trigger.query, trigger.anchor);
}

export type CandidateKind = 'image' | 'file' | 'collection' | 'flow';

export interface Candidate {
  kind: CandidateKind;
  /** Tells entries apart within the list. */
  key: string;
  label: string;
  /** The small note after a flow's or collection's label. */
  note: string | null;
  /** The text that replaces the trigger and the query. */
  insert: string;
}

export const KIND_BADGES: Record<CandidateKind, string> = {
  image: '图',
  file: '文件',
  collection: '合',
  flow: '流',
};

function contains(haystack: string | undefined, needle: string): boolean {
  return (haystack ?? '').toLowerCase().includes(needle);
}

/** The attached images whose name holds the query; all of them for an empty query. */
export function imageCandidates(images: readonly AttachedImage[], query: string): Candidate[] {
  const needle = query.toLowerCase();
  return images
    .filter((image) => contains(image.name, needle))
    .map((image, index) => ({
      kind: 'image',
      key: `image:${index}:${image.path}`,
      label: image.name,
      note: null,
      insert: `@${image.name}`,
    }));
}

export function fileCandidates(hits: readonly WorkspaceFileHit[]): Candidate[] {
  return hits.map((hit, index) => ({
    kind: 'file',
    key: `file:${index}:${hit.path}`,
    label: hit.rel,
    note: null,
    insert: `@${hit.rel}`,
  }));
}

/** Collections first, then flows, each kept when its names hold the query. */
export function slashCandidates(
  collections: readonly FlowCollection[],
  flows: readonly FlowSummary[],
  query: string,
): Candidate[] {
  const needle = query.toLowerCase();
  const fromCollections: Candidate[] = collections
    .filter((c) => contains(c.name, needle) || (c.id ? contains(c.id, needle) : false))
    .map((c, index) => ({
      kind: 'collection',
      key: `collection:${index}:${c.id || c.name}`,
      label: c.name,
      note: ` ${typeof c.flow_count === 'number' ? c.flow_count : (c.flows ?? []).length}条轨迹`,
      insert: `/col:${c.name}`,
    }));
  const fromFlows: Candidate[] = flows
    .filter((f) => contains(f.display_name || f.name, needle) || contains(f.name, needle))
    .map((f, index) => ({
      kind: 'flow',
      key: `flow:${index}:${f.name}`,
      label: f.display_name || f.name,
      note: ` ${f.steps ?? 0}步`,
      insert: `/${f.name}`,
    }));
  return [...fromCollections, ...fromFlows];
}

/** The text after choosing a candidate, and where the caret goes (after the inserted blank). */
export function applyCandidate(
  text: string,
  anchor: number,
  caret: number,
  candidate: Candidate,
): { text: string; caret: number } {
  const before = text.slice(0, anchor);
  let after = text.slice(caret);
  if (candidate.kind === 'flow' || candidate.kind === 'collection') after = after.replace(/^\s+/, '');
  const inserted = `${candidate.insert} `;
  return { text: before + inserted + after, caret: before.length + inserted.length };
}

/** The text with "@name" mentions of freshly pasted images appended. */
export function appendImageMentions(text: string, images: readonly AttachedImage[]): string {
  if (images.length === 0) return text;
  const mentions = `${images.map((image) => `@${image.name}`).join(' ')} `;
  if (text === '' || /\s$/.test(text)) return text + mentions;
  return `${text} ${mentions}`;
}

export interface MentionedPaths {
  filePaths: string[];
  imagePaths: string[];
}

/**
 * The files and images a task sends: the workspace files and attached images
 * its "@" mentions name, then every other attached image.
 */
export function collectMentions(text: string, workspace: string, images: readonly AttachedImage[]): MentionedPaths {
  const filePaths: string[] = [];
  const imagePaths: string[] = [];
  const addOnce = (list: string[], value: string): void => {
    if (!list.includes(value)) list.push(value);
  };
  const base = workspace.trim().replace(/\/+$/, '');
  for (const match of text.matchAll(/@([^\s@]+)/g)) {
    const token = match[1] ?? '';
    const image = images.find((i) => i.name === token || i.path.endsWith(`/${token}`));
    if (image !== undefined) {
      addOnce(imagePaths, image.path);
      continue;
    }
    if (base === '') continue;
    addOnce(filePaths, `${base}/${token.replace(/^\/+/, '')}`.replace(/\/{2,}/g, '/'));
  }
  for (const image of images) addOnce(imagePaths, image.path);
  return { filePaths, imagePaths };
}

export interface SlashCommand {
  flow: string;
  prompt: string;
  isCollection: boolean;
}

const SLASH_COMMAND = /^\/([A-Za-z0-9_.:-]+)(?:\s+([\s\S]*))?$/;
const COLLECTION_PREFIX = 'col:';

/** A flow or collection command ("/name prompt", "/col:name prompt"), or null for an ordinary message. */
export function parseSlashCommand(text: string): SlashCommand | null {
  const match = SLASH_COMMAND.exec(text.trim());
  if (match === null) return null;
  const name = match[1] ?? '';
  const prompt = (match[2] ?? '').trim();
  if (name.startsWith(COLLECTION_PREFIX)) {
    return { flow: name.slice(COLLECTION_PREFIX.length), prompt, isCollection: true };
  }
  return { flow: name, prompt, isCollection: false };
}

export const FLOW_SYNC_DEFAULT_PROMPT = '按流程完成自动化操作';
const FLOW_SYNC_INSTRUCTION = '请与大模型任务同步协同：结合当前屏幕与 mkflow 步骤，推理下一步操作并给出简短指导。';

/** What the agent is told alongside a flow run, so that it can follow the flow on screen. */
export function flowSyncText(flow: string, prompt: string): string {
  const shown = prompt.trim() || FLOW_SYNC_DEFAULT_PROMPT;
  return `[mkflow:${flow}] ${shown}\n\n${FLOW_SYNC_INSTRUCTION}`;
}
