// Classification and grouping of the plug-ins the repository offers, and the
// small rules the WebUI plug-ins tab shares.

import type { InstalledPlugin, RepoPlugin } from '../shared/records';

export interface PluginCategory {
  id: string;
  title: string;
  keywords: readonly string[];
}

export const pluginCategories: readonly PluginCategory[] = [
  { id: 'editing', title: '剪辑工具', keywords: ['剪辑', '动效', '动画', '透明视频', 'mov', 'gif', 'editing'] },
  {
    id: 'exam',
    title: '升学考试',
    keywords: ['考试', '升学', '题库', '刷题', '高考', '考研', '识题', '解题', '批改', 'exam'],
  },
  { id: 'work', title: '工作助手', keywords: ['工作', '办公', '协作', '效率', '热点', '数据', 'work'] },
  { id: 'divination', title: '算卦占卜', keywords: ['算卦', '占卜', '起名', '命理', '八字', '运势', '塔罗', '风水'] },
  {
    id: 'beauty',
    title: '变美一条龙',
    keywords: ['美妆', '发型', '穿搭', '拍照', '摄影', '调色', '化妆', '变美', '姿势'],
  },
  { id: 'spring', title: '春节称霸一条龙', keywords: ['麻将', '掼蛋', '斗地主', '春节', '过年'] },
  { id: 'boardgame', title: '棋牌称霸一条龙', keywords: ['象棋', '围棋', '五子棋', '棋牌', '军棋', '跳棋'] },
  { id: 'music', title: 'AI音乐', keywords: ['音乐', '作曲', '作词', '写歌', '编曲', '歌词', 'music'] },
  { id: 'image', title: 'AI图片', keywords: ['文生图', '图生图', '绘画', '画图', '绘图', '生图', 'image'] },
  { id: 'video', title: 'AI视频', keywords: ['短剧', '视频', '漫剧', '配音', '文生视频', 'video'] },
];

/** The fallback group; not a member of the table, so a `category` of "more" is classified by keywords. */
export const MORE_CATEGORY: PluginCategory = { id: 'more', title: '更多插件', keywords: [] };

/** The plug-in that comes with the application and is started from there, never installed. */
export const BUILTIN_PLUGIN = 'rirur';

/** The shown name: `display_name` when set, else `name`. */
export function pluginLabel(plugin: { name: string; display_name?: string | null }): string {
  return typeof plugin.display_name === 'string' && plugin.display_name !== '' ? plugin.display_name : plugin.name;
}

function lower(value: unknown): string {
  return typeof value === 'string' ? value.toLowerCase() : '';
}

function firstMatch(text: string): string | null {
  for (const category of pluginCategories) {
    if (category.keywords.some((keyword) => text.includes(keyword))) return category.id;
  }
  return null;
}

export function classifyPluginCategory(entry: RepoPlugin): string {
  if (typeof entry.category === 'string' && pluginCategories.some((c) => c.id === entry.category)) {
    return entry.category;
  }
  const byDisplayName = firstMatch(lower(entry.display_name));
  if (byDisplayName !== null) return byDisplayName;
  const name = lower(entry.name);
  const description = lower(entry.description);
  for (const category of pluginCategories) {
    if (category.keywords.some((keyword) => name.includes(keyword) || description.includes(keyword))) {
      return category.id;
    }
  }
  return MORE_CATEGORY.id;
}

export interface PluginGroup {
  category: PluginCategory;
  entries: RepoPlugin[];
}

/** The recommend card's groups for a search text: table order then "more", featured entries first. */
export function groupRepoPlugins(entries: readonly RepoPlugin[], search: string): PluginGroup[] {
  const query = search.trim().toLowerCase();
  const passing = entries.filter((entry) => {
    if (query === '') return true;
    const haystack = [entry.display_name, entry.name, entry.description]
      .map((part) => (typeof part === 'string' ? part : ''))
      .join(' ')
      .toLowerCase();
    return haystack.includes(query);
  });
  const byCategory = new Map<string, RepoPlugin[]>();
  for (const entry of passing) {
    const id = classifyPluginCategory(entry);
    const list = byCategory.get(id) ?? [];
    list.push(entry);
    byCategory.set(id, list);
  }
  const groups: PluginGroup[] = [];
  for (const category of [...pluginCategories, MORE_CATEGORY]) {
    const list = byCategory.get(category.id);
    if (list === undefined || list.length === 0) continue;
    const featured = list.filter((entry) => entry.featured === true);
    const others = list.filter((entry) => entry.featured !== true);
    groups.push({ category, entries: [...featured, ...others] });
  }
  return groups;
}

/** Where an installed plug-in stands for the page. */
export type PluginState = 'stopped' | 'starting' | 'running' | 'stopping';

/** A start or stop this page has asked for and not yet seen answered. */
export interface PluginAction {
  name: string;
  state: Extract<PluginState, 'starting' | 'stopping'>;
}

/** The one reading of an installed plug-in's state: this page's action in flight, else the shell's `running`. */
export function pluginState(plugin: { name: string; running: boolean }, action: PluginAction | null): PluginState {
  if (action !== null && action.name === plugin.name) return action.state;
  return plugin.running ? 'running' : 'stopped';
}

/** The state line of a recommend card. */
export function repoCardState(entry: RepoPlugin, installed: InstalledPlugin | undefined): { text: string; running: boolean } {
  if (installed?.running === true) return { text: '● 运行中 · 点击打开', running: true };
  if (installed !== undefined) return { text: '已安装 · 点击启动', running: false };
  if (entry.bundled === true) return { text: '内置 · 点击启动', running: false };
  if (entry.has_server === true) return { text: '点击安装并启动', running: false };
  return { text: '点击安装', running: false };
}

/** The generation failure text without a leading "Error:" and the blanks after it. */
export function generationFailureText(message: string): string {
  return message.replace(/^Error:\s*/, '');
}
