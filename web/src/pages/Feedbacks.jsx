// Feedback page: filtered table, detail drawer with screenshot, handling notes and status.
import { useCallback, useEffect, useState } from 'react';
import { App, Button, Descriptions, Drawer, Flex, Image, Input, Select, Space, Table, Tag, Typography } from 'antd';
import { PaperClipOutlined } from '@ant-design/icons';
import { errorText, get, http, post, put } from '../api/client';
import { ExportButton } from '../components/ExportButton';
import { DeviceTimeline } from '../components/DeviceTimeline';
import { Timestamp } from '../components/Timestamp';
import { ZoneHint } from '../components/ZoneHint';
import { useAdmin } from '../lib/admin';
import { CATEGORY_OPTIONS, STATUS_OPTIONS, categoryTag, statusTag } from '../lib/feedback';
import { FEEDBACK_PAGE_SIZE_KEY } from '../lib/storage';
import { usePagedList } from '../lib/paging';
import { canOpenTimeline } from '../lib/timeline';

const { Text, Paragraph } = Typography;

const TagOf = ({ tag }) => <Tag color={tag.color}>{tag.label}</Tag>;
const dash = (v) => (v ? v : '-');

export default function Feedbacks() {
  const [filters, setFilters] = useState({ keyword: '', status: undefined, category: undefined });
  const [openId, setOpenId] = useState(null);
  const [reloadList, setReloadList] = useState(0);
  const query = {};
  for (const k of ['keyword', 'status', 'category']) if (filters[k]) query[k] = filters[k];
  const { rows, loading, setPage, pagination } = usePagedList('/feedbacks', query, {
    storageKey: FEEDBACK_PAGE_SIZE_KEY,
    reload: reloadList,
  });

  const setFilter = (key, value) => {
    setFilters((f) => ({ ...f, [key]: value }));
    setPage(1);
  };

  const columns = [
    { title: 'ID', dataIndex: 'id', width: 80 },
    { title: '类别', dataIndex: 'category', width: 100, render: (c) => <TagOf tag={categoryTag(c)} /> },
    {
      title: '内容',
      dataIndex: 'content',
      ellipsis: true,
      render: (c, r) => (
        <span>
          {r.screenshot_path ? <PaperClipOutlined style={{ marginRight: 6 }} aria-label="有截图" /> : null}
          {c}
        </span>
      ),
    },
    { title: '版本', dataIndex: 'app_version', width: 100, render: dash },
    { title: '平台', dataIndex: 'platform', width: 110, render: dash },
    { title: '状态', dataIndex: 'status', width: 100, render: (s) => <TagOf tag={statusTag(s)} /> },
    { title: '提交时间', dataIndex: 'created_at', width: 150, render: (v) => <Timestamp value={v} /> },
    {
      title: '操作',
      key: 'op',
      width: 80,
      render: (_, r) => <a onClick={() => setOpenId(r.id)}>查看</a>,
    },
  ];

  return (
    <Space orientation="vertical" size={16} style={{ width: '100%' }}>
      <Flex justify="space-between" align="center" wrap gap={12}>
        <Space wrap>
          <Input.Search
            placeholder="搜索反馈内容"
            allowClear
            onSearch={(v) => setFilter('keyword', v)}
            style={{ width: 240 }}
          />
          <Select
            placeholder="状态筛选"
            allowClear
            options={STATUS_OPTIONS}
            value={filters.status}
            onChange={(v) => setFilter('status', v)}
            style={{ width: 130 }}
          />
          <Select
            placeholder="类别筛选"
            allowClear
            options={CATEGORY_OPTIONS}
            value={filters.category}
            onChange={(v) => setFilter('category', v)}
            style={{ width: 130 }}
          />
          <ExportButton path="/feedbacks/export" params={query} fallbackName="feedbacks.csv" testId="export-feedbacks" />
        </Space>
        <ZoneHint />
      </Flex>
      <Table
        rowKey="id"
        columns={columns}
        dataSource={rows}
        loading={loading}
        tableLayout="fixed"
        scroll={{ x: 1000 }}
        pagination={pagination}
      />
      <FeedbackDrawer id={openId} onClose={() => setOpenId(null)} onChanged={() => setReloadList((n) => n + 1)} />
    </Space>
  );
}

function FeedbackDrawer({ id, onClose, onChanged }) {
  const admin = useAdmin();
  const { message } = App.useApp();
  const [fb, setFb] = useState(null);
  const [shot, setShot] = useState('');
  const [note, setNote] = useState('');
  const [reload, setReload] = useState(0);
  const [sending, setSending] = useState(false);
  const [timeline, setTimeline] = useState(false);

  useEffect(() => {
    if (id === null) return undefined;
    let live = true;
    get(`/feedbacks/${id}`)
      .then((d) => live && setFb(d && typeof d === 'object' ? d : null))
      .catch(() => live && setFb(null));
    return () => {
      live = false;
    };
  }, [id, reload]);

  // The screenshot as a temporary URL, released when another feedback is shown.
  const shotName = fb && fb.id === id ? fb.screenshot_path : '';
  useEffect(() => {
    if (!shotName) return undefined;
    let live = true;
    let url = '';
    http
      .get(`/feedbacks/${id}/screenshot`, { responseType: 'blob' })
      .then((res) => {
        if (!live) return;
        url = URL.createObjectURL(res.data);
        setShot(url);
      })
      .catch(() => live && setShot(''));
    return () => {
      live = false;
      if (url) URL.revokeObjectURL(url);
      setShot('');
    };
  }, [id, shotName]);

  useEffect(() => {
    setNote('');
    setTimeline(false);
    if (id === null) setFb(null);
  }, [id]);

  const refresh = () => {
    setReload((n) => n + 1);
    onChanged();
  };

  const addNote = async () => {
    const content = note.trim();
    if (!content) return;
    setSending(true);
    try {
      await post(`/feedbacks/${id}/reply`, { admin_name: admin.name || '管理员', content });
      message.success('已添加处理记录');
      setNote('');
      refresh();
    } catch {
      message.error('添加失败');
    } finally {
      setSending(false);
    }
  };

  const changeStatus = async (status) => {
    try {
      await put(`/feedbacks/${id}/status`, { status });
      message.success(`已更新为「${statusTag(status).label}」`);
      refresh();
    } catch {
      message.error('操作失败');
    }
  };

  const f = fb && fb.id === id ? fb : null;
  const items = f
    ? [
        { key: 'category', label: '类别', children: <TagOf tag={categoryTag(f.category)} /> },
        { key: 'status', label: '状态', children: <TagOf tag={statusTag(f.status)} /> },
        { key: 'version', label: '版本', children: dash(f.app_version) },
        { key: 'platform', label: '平台', children: dash(f.platform) },
        {
          key: 'device',
          label: '设备',
          children: (
            <Flex justify="space-between" align="center" gap={8} wrap>
              <Text copyable>{f.device_id}</Text>
              {canOpenTimeline(f.device_id) && (
                <Button size="small" onClick={() => setTimeline(true)} data-testid="open-device-timeline">
                  查看该设备事件
                </Button>
              )}
            </Flex>
          ),
        },
        {
          key: 'contact',
          label: '联系方式',
          children: f.contact ? <Text copyable>{f.contact}</Text> : <Text type="secondary">未留</Text>,
        },
        { key: 'content', label: '内容', children: <div style={{ whiteSpace: 'pre-wrap' }}>{f.content}</div> },
        f.save_summary && {
          key: 'save',
          label: '存档摘要',
          children: <div style={{ whiteSpace: 'pre-wrap' }}>{f.save_summary}</div>,
        },
        f.screenshot_path && {
          key: 'shot',
          label: '截图',
          children: shot ? (
            <Image width={120} src={shot} alt="截图" data-testid="screenshot" />
          ) : (
            <Text type="secondary">加载中…</Text>
          ),
        },
        { key: 'created', label: '提交时间', children: <Timestamp value={f.created_at} format="YYYY-MM-DD HH:mm:ss" /> },
        { key: 'updated', label: '更新时间', children: <Timestamp value={f.updated_at} format="YYYY-MM-DD HH:mm:ss" /> },
      ].filter(Boolean)
    : [];

  return (
    <Drawer title="反馈详情" open={id !== null} onClose={onClose} size={640} destroyOnHidden>
      {f && (
        <Space orientation="vertical" size={16} style={{ width: '100%' }}>
          <Descriptions column={1} bordered size="small" items={items} styles={{ label: { width: 100 } }} />
          {f.log_tail && (
            <div>
              <Text strong>日志尾部</Text>
              <pre
                data-testid="log-tail"
                style={{
                  background: '#1f1f1f',
                  color: '#d9d9d9',
                  padding: 12,
                  borderRadius: 6,
                  maxHeight: 220,
                  boxSizing: 'border-box',
                  overflow: 'auto',
                  fontSize: 12,
                  margin: '8px 0 0',
                  whiteSpace: 'pre-wrap',
                  wordBreak: 'break-all',
                }}
              >
                {f.log_tail}
              </pre>
            </div>
          )}
          <div>
            <Text strong>内部处理记录</Text>
            <Paragraph style={{ whiteSpace: 'pre-wrap', marginTop: 8 }} type={f.admin_note ? undefined : 'secondary'} data-testid="admin-note">
              {f.admin_note || '暂无处理记录（玩家无回执，此处仅供内部协作）'}
            </Paragraph>
          </div>
          <Input.TextArea
            rows={3}
            value={note}
            onChange={(e) => setNote(e.target.value)}
            placeholder="补充处理记录，例如：已定位为存档兼容问题，下版本修复..."
          />
          <Flex justify="space-between" align="center" gap={12}>
            <Button type="primary" onClick={addNote} disabled={!note.trim()} loading={sending}>
              添加记录
            </Button>
            <Select
              value={f.status}
              options={STATUS_OPTIONS}
              onChange={changeStatus}
              style={{ width: 140 }}
              aria-label="修改状态"
            />
          </Flex>
          <DeviceTimeline
            deviceId={f.device_id}
            mark={{ at: f.created_at, label: '反馈提交' }}
            open={timeline}
            onClose={() => setTimeline(false)}
          />
        </Space>
      )}
    </Drawer>
  );
}
