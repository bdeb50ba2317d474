// The instant-messaging tab: four platforms, their fields, the save and the
// direct check of the selected platform.

import { Field } from '../shared/Field';
import type { ImConfig } from '../shared/records';
import { useStore } from '../shared/store';
import { IM_PLATFORMS, isLarkWebhook, larkModeShown } from './imConfig';
import type { ImPlatform } from './imConfig';
import type { ImTabModel } from './imTabModel';
import { CardTitle } from './SettingsIcon';
import { TabList } from './TabList';
import { UnsavedMark } from './UnsavedMark';
import './imTab.css';

const PLATFORM_TABS: Record<ImPlatform, { label: string; description: string }> = {
  telegram: { label: 'Telegram', description: 'BotFather 创建机器人' },
  lark: { label: '飞书', description: '自建应用' },
  dingtalk: { label: '钉钉', description: '机器人应用' },
  whatsapp: { label: 'WhatsApp', description: 'Meta Cloud API' },
};

export function Switch({
  checked,
  label,
  onChange,
  testId,
}: {
  checked: boolean;
  label: string;
  onChange: (checked: boolean) => void;
  testId?: string;
}) {
  return (
    <label class="switch-row">
      <span class="switch">
        <input
          type="checkbox"
          checked={checked}
          data-testid={testId}
          onChange={(e) => onChange((e.currentTarget as HTMLInputElement).checked)}
        />
        <span class="switch-track" />
      </span>
      <span class="switch-label">{label}</span>
    </label>
  );
}

/** One text field of a platform section; secrets go into password fields without autocompletion. */
interface FieldSpec {
  key: string;
  label: string;
  placeholder: string;
  secret?: boolean;
  /** Shown only when this holds for the platform's object. */
  when?: (section: Record<string, unknown>) => boolean;
}

const larkWebhook = (section: Record<string, unknown>) => isLarkWebhook(section.connection_mode);

const FIELDS: Record<ImPlatform, FieldSpec[]> = {
  telegram: [{ key: 'token', label: 'Bot Token', placeholder: '123456789:AAH…', secret: true }],
  lark: [
    { key: 'app_id', label: 'App ID', placeholder: 'cli_xxxxxxxx' },
    { key: 'app_secret', label: 'App Secret', placeholder: 'xxxxxxxx', secret: true },
    {
      key: 'verify_token',
      label: 'Verification Token（可选）',
      placeholder: '事件订阅中的校验令牌',
      secret: true,
      when: larkWebhook,
    },
  ],
  dingtalk: [
    { key: 'app_key', label: 'AppKey', placeholder: 'dingxxxxxxxx' },
    { key: 'app_secret', label: 'AppSecret', placeholder: 'xxxxxxxx', secret: true },
  ],
  whatsapp: [
    { key: 'verify_token', label: 'Verify Token（回调验证令牌）', placeholder: '自定义验证令牌', secret: true },
    { key: 'graph_token', label: 'Graph Access Token', placeholder: 'EAAG…', secret: true },
    { key: 'phone_number_id', label: 'Phone Number ID', placeholder: '1122334455667788' },
  ],
};

function PlatformFields({ platform, form, model }: { platform: ImPlatform; form: ImConfig; model: ImTabModel }) {
  const section = form[platform] as unknown as Record<string, unknown>;
  return (
    <>
      {FIELDS[platform]
        .filter((field) => field.when === undefined || field.when(section))
        .map((field) => (
          <Field label={field.label} key={field.key}>
            <input
              class="text-input"
              type={field.secret === true ? 'password' : 'text'}
              value={typeof section[field.key] === 'string' ? (section[field.key] as string) : ''}
              placeholder={field.placeholder}
              autoComplete={field.secret === true ? 'new-password' : undefined}
              spellcheck={false}
              data-testid={`im-${platform}-${field.key.replace(/_/g, '-')}`}
              onInput={(e) => model.editPlatform(platform, { [field.key]: (e.currentTarget as HTMLInputElement).value })}
            />
          </Field>
        ))}
    </>
  );
}

function ChatIdsField({ text, model }: { text: string; model: ImTabModel }) {
  return (
    <Field label="允许的会话 ID（英文逗号分隔，留空=接受所有会话）">
      <input
        class="text-input"
        type="text"
        value={text}
        placeholder="123456789, -1001234567890"
        data-testid="im-telegram-chat-ids"
        onInput={(e) => model.editChatIds((e.currentTarget as HTMLInputElement).value)}
      />
    </Field>
  );
}

function LarkMode({ form, model }: { form: ImConfig; model: ImTabModel }) {
  return (
    <>
      <Field label="连接模式">
        <select
          class="text-input"
          value={larkModeShown(form.lark.connection_mode)}
          data-testid="im-lark-mode"
          onChange={(e) => model.editPlatform('lark', { connection_mode: (e.currentTarget as HTMLSelectElement).value })}
        >
          <option value="websocket">WebSocket 长连接（推荐，无需公网地址）</option>
          <option value="webhook">Webhook 回调（需公网地址）</option>
        </select>
      </Field>
      {isLarkWebhook(form.lark.connection_mode) && (
        <p class="im-hint" data-testid="im-lark-callback">
          在飞书事件订阅中配置回调地址：<code>http://&lt;你的公网地址&gt;:18766/im/webhook/lark</code>。
        </p>
      )}
    </>
  );
}

/** Each platform's guidance, then what it needs before its text fields. */
function PlatformIntro({ platform, form, model }: { platform: ImPlatform; form: ImConfig; model: ImTabModel }) {
  switch (platform) {
    case 'telegram':
      return (
        <p class="im-hint">
          在 Telegram 内联系 <code>@BotFather</code> 创建机器人，复制 HTTP API Token。
        </p>
      );
    case 'lark':
      return (
        <>
          <p class="im-hint">
            在飞书开放平台创建自建应用，开启「机器人」能力，并在事件订阅中选择 <code>使用长连接接收事件</code>
            （WebSocket），订阅 <code>im.message.receive_v1</code>。Zavad会主动与飞书建立长连接，无需公网地址。
          </p>
          <LarkMode form={form} model={model} />
        </>
      );
    case 'dingtalk':
      return (
        <p class="im-hint">
          在钉钉开放平台创建机器人应用，配置消息接收地址：<code>http://&lt;你的公网地址&gt;:18766/im/webhook/dingtalk</code>。
        </p>
      );
    case 'whatsapp':
      return (
        <p class="im-hint">
          在 Meta 开发者后台创建 WhatsApp Cloud API 应用，配置 Webhook 回调：
          <code>http://&lt;你的公网地址&gt;:18766/im/webhook/whatsapp</code>。
        </p>
      );
  }
}

export function SettingsImTab({ model }: { model: ImTabModel }) {
  const { form, dirty } = useStore(model.form.state);
  const tab = useStore(model.state);
  const enabled = form !== null && form[tab.platform]?.enabled === true;
  return (
    <section class="status-card" data-testid="settings-im-tab">
      <CardTitle icon="message">IM 机器人接入</CardTitle>
      <p class="card-lead">
        通过飞书 / Telegram / WhatsApp / 钉钉 的机器人向Zavad派发任务，执行结果自动回复到原会话。 配置后需重新启动Zavad生效。
      </p>
      <TabList
        items={IM_PLATFORMS.map((id) => ({
          id,
          content: (
            <>
              <span class="im-tab-label">
                {PLATFORM_TABS[id].label}
                {form !== null && form[id]?.enabled === true && <span class="im-enabled">已启用</span>}
              </span>
              <span class="im-tab-desc">{PLATFORM_TABS[id].description}</span>
            </>
          ),
        }))}
        selected={tab.platform}
        onSelect={(id) => model.selectPlatform(id)}
        listClass="im-tabs"
        tabClass="im-tab"
        testIdPrefix="im-tab-"
      />
      {form === null ? (
        <p class="status-loading">IM 配置加载中…</p>
      ) : (
        <div class="im-panel">
          <Switch
            checked={enabled}
            label={enabled ? '启用该平台' : '未启用'}
            testId="im-enabled"
            onChange={(on) => model.editPlatform(tab.platform, { enabled: on })}
          />
          <PlatformIntro platform={tab.platform} form={form} model={model} />
          <PlatformFields platform={tab.platform} form={form} model={model} />
          {tab.platform === 'telegram' && <ChatIdsField text={tab.chatIdsText} model={model} />}
          <Switch
            checked={form.reply_result === true}
            label="任务完成后回复执行结果到 IM"
            testId="im-reply-result"
            onChange={(on) => model.setReplyResult(on)}
          />
          <div class="action-row">
            <button
              type="button"
              class="btn primary"
              disabled={tab.saving}
              data-testid="im-save"
              onClick={() => void model.save()}
            >
              {tab.saving ? '保存中…' : '保存 IM 配置'}
            </button>
            <button
              type="button"
              class="btn"
              disabled={tab.testing}
              data-testid="im-check"
              onClick={() => void model.check()}
            >
              {tab.testing ? '验证中…' : '验证当前平台接入'}
            </button>
            <UnsavedMark dirty={dirty || model.chatIdsInvalid()} testId="im-unsaved" />
          </div>
          {tab.status !== '' && (
            <p class={`card-status ${tab.statusOk ? 'ok' : 'err'}`} data-testid="im-status">
              {tab.status}
            </p>
          )}
        </div>
      )}
    </section>
  );
}
