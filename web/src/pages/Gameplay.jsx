// Gameplay page: progress funnel, battle and dispatch balance, story reach and option choices.
import { useEffect, useMemo, useState } from 'react';
import { Card, Col, Flex, Progress, Row, Select, Space, Table, Tag, Tooltip, Typography } from 'antd';
import { get } from '../api/client';
import { ExportButton } from '../components/ExportButton';
import { SourceSelect, VersionSelect } from '../components/Filters';
import { ZoneHint } from '../components/ZoneHint';
import {
  barPercent,
  battleLabel,
  completionRate,
  durationText,
  optionsByStory,
  successRate,
  winRate,
} from '../lib/gameplay';

const { Text, Title } = Typography;

const PERIODS = [
  { value: 7, label: '近 7 天' },
  { value: 30, label: '近 30 天' },
  { value: 90, label: '近 90 天' },
];

const list = (v) => (Array.isArray(v) ? v : []);

function Note({ children }) {
  return (
    <Text type="secondary" style={{ display: 'block', marginTop: 8, fontSize: 12 }}>
      {children}
    </Text>
  );
}

function Section({ title, subtitle, children }) {
  return (
    <div>
      <Title level={4} style={{ marginBottom: 0 }}>
        {title}
      </Title>
      <Text type="secondary">{subtitle}</Text>
      <div style={{ marginTop: 12 }}>{children}</div>
    </div>
  );
}

function BarList({ rows, empty, testId }) {
  const items = list(rows);
  if (items.length === 0) return <Text type="secondary">{empty}</Text>;
  const max = Math.max(...items.map((r) => r.devices || 0));
  return (
    <div data-testid={testId}>
      {items.map((r) => (
        <Flex key={r.bucket} align="center" gap={12} style={{ marginBottom: 6 }}>
          <Text style={{ width: 64, flex: 'none' }}>{r.bucket}</Text>
          <div style={{ flex: 1, minWidth: 0 }}>
            <div style={{ width: `${barPercent(r.devices || 0, max)}%`, height: 14, background: '#1677ff', borderRadius: 3 }} />
          </div>
          <Text style={{ width: 72, flex: 'none', textAlign: 'right' }}>{`${r.devices || 0} 台`}</Text>
        </Flex>
      ))}
    </div>
  );
}

const BATTLE_COLUMNS = [
  { title: '战斗类型', dataIndex: 'btype', render: battleLabel },
  { title: '场次', dataIndex: 'total', width: 80 },
  {
    title: (
      <Tooltip title="胜 / 负 / 放弃">
        <span>胜/负/弃</span>
      </Tooltip>
    ),
    key: 'wlg',
    width: 110,
    render: (_, b) => `${b.win || 0}/${b.lose || 0}/${b.giveup || 0}`,
  },
  { title: '胜率', key: 'rate', width: 80, render: (_, b) => winRate(b) },
  { title: '场均时长', dataIndex: 'avg_sec', width: 100, render: durationText },
];

const DISPATCH_COLUMNS = [
  { title: '事务', dataIndex: 'oa', ellipsis: true },
  { title: '次数', dataIndex: 'total', width: 80 },
  { title: '成功/失败', key: 'sf', width: 100, render: (_, d) => `${d.success || 0}/${d.fail || 0}` },
  { title: '成功率', key: 'rate', width: 80, render: (_, d) => successRate(d) },
];

export default function Gameplay() {
  const [days, setDays] = useState(30);
  const [version, setVersion] = useState('');
  const [source, setSource] = useState('player');
  const [data, setData] = useState({});
  const [loading, setLoading] = useState(false);

  useEffect(() => {
    let live = true;
    setLoading(true);
    get('/dashboard/gameplay', { days, source, version })
      .then((d) => live && setData(d && typeof d === 'object' ? d : {}))
      .catch(() => live && setData({}))
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [days, source, version]);

  const options = useMemo(() => optionsByStory(list(data.choices)), [data.choices]);
  const exportOf = (table) => (
    <ExportButton
      path="/dashboard/gameplay/export"
      params={{ table, days, source, version }}
      fallbackName={`gameplay-${table}.csv`}
      testId={`export-${table}`}
    />
  );

  const storyColumns = [
    {
      title: '剧情 ID',
      dataIndex: 'story_id',
      render: (id, s) => (
        <span>
          {id}
          {s.qiyu ? (
            <Tag color="purple" style={{ marginLeft: 8 }}>
              奇遇
            </Tag>
          ) : null}
        </span>
      ),
    },
    { title: '触发', dataIndex: 'starts', width: 80 },
    { title: '完成', dataIndex: 'ends', width: 80 },
    { title: '完成率', key: 'rate', width: 80, render: (_, s) => completionRate(s) },
    {
      title: (
        <Tooltip title="展开行查看该剧情各选项被选次数与占比">
          <span>选项</span>
        </Tooltip>
      ),
      key: 'options',
      width: 80,
      render: (_, s) => (options.has(s.story_id) ? options.get(s.story_id).length : '-'),
    },
  ];

  return (
    <Space orientation="vertical" size={24} style={{ width: '100%' }}>
      <Flex justify="space-between" align="center" wrap gap={12}>
        <Text type="secondary">基于原始事件聚合（保留 90 天），客户端埋点随游戏包发布后数据才会进来</Text>
        <Space wrap>
          <Select value={days} onChange={setDays} options={PERIODS} style={{ width: 110 }} aria-label="时间范围" />
          <VersionSelect value={version} onChange={setVersion} />
          <SourceSelect value={source} onChange={setSource} />
          <ZoneHint />
        </Space>
      </Flex>

      <Section title="进度漏斗" subtitle="玩家普遍玩到哪了，在哪一段流失">
        <Row gutter={[16, 16]}>
          <Col xs={24} lg={12}>
            <Card title="最远游戏进度（游戏内年份）" loading={loading} style={{ height: '100%' }}>
              <BarList
                rows={data.progress_years}
                empty="暂无数据（需要客户端上报 day_advanced / session_end）"
                testId="progress-years"
              />
              <Note>口径：每台设备上报过的最大游戏内天数（day_advanced.date ∪ session_end.game_date），按 360 天/年折算分桶。</Note>
            </Card>
          </Col>
          <Col xs={24} lg={12}>
            <Card title="门派等级分布" loading={loading} style={{ height: '100%' }}>
              <BarList
                rows={data.school_levels}
                empty="暂无数据（需要客户端上报 day_advanced / session_end）"
                testId="school-levels"
              />
              <Note>口径：每台设备 session_end 上报过的最高 school_level。</Note>
            </Card>
          </Col>
        </Row>
      </Section>

      <Section title="玩法平衡" subtitle="数值与难度是否健康，哪类战斗在劝退玩家">
        <Row gutter={[16, 16]}>
          <Col xs={24} xl={12}>
            <Card title="战斗胜率（按类型）" style={{ height: '100%' }} extra={exportOf('battles')}>
              <Table
                rowKey="btype"
                columns={BATTLE_COLUMNS}
                dataSource={list(data.battles)}
                loading={loading}
                pagination={false}
                size="small"
                locale={{ emptyText: '暂无战斗数据（需要客户端上报 battle_end）' }}
                data-testid="battles"
              />
              <Note>口径：battle_end 事件按 btype 聚合；胜率 = 胜 / (胜 + 负)，放弃不计入分母；「历练地图」只在通关时上报，故无负场。</Note>
            </Card>
          </Col>
          <Col xs={24} xl={12}>
            <Card title="事务/派遣成功率（按事务）" style={{ height: '100%' }} extra={exportOf('dispatches')}>
              <Table
                rowKey="oa"
                columns={DISPATCH_COLUMNS}
                dataSource={list(data.dispatches)}
                loading={loading}
                pagination={{ pageSize: 10, hideOnSinglePage: true, showSizeChanger: false }}
                size="small"
                locale={{ emptyText: '暂无事务数据（需要客户端上报 dispatch_finish）' }}
                data-testid="dispatches"
              />
              <Note>口径：dispatch_finish 事件按事务名聚合（谈判交涉、互不交战、提亲、招揽弟子等门派/弟子事务）， 客户端在月结汇总收口处上报，与玩家月报里看到的成败一致；次数 Top 50。</Note>
            </Card>
          </Col>
        </Row>
      </Section>

      <Section title="内容触达与选择" subtitle="做的剧情有没有人玩，分支选项有没有没人选的">
        <Card title="剧情/奇遇触达 + 选项偏好" extra={exportOf('stories')}>
          <Table
            rowKey="story_id"
            columns={storyColumns}
            dataSource={list(data.stories)}
            loading={loading}
            pagination={{ pageSize: 10, hideOnSinglePage: true, showSizeChanger: false }}
            size="small"
            locale={{ emptyText: '暂无剧情数据（需要客户端上报 story_event_start/end）' }}
            data-testid="stories"
            expandable={{
              rowExpandable: (s) => options.has(s.story_id),
              expandedRowRender: (s) =>
                (options.get(s.story_id) || []).map((o) => (
                  <Flex key={o.option_id} align="center" gap={12} style={{ marginBottom: 4 }}>
                    <Text style={{ width: 160, flex: 'none' }} ellipsis={{ tooltip: o.option_id }}>
                      {o.option_id}
                    </Text>
                    <Progress percent={o.bar} showInfo={false} style={{ flex: 1, margin: 0 }} />
                    <Text style={{ width: 120, flex: 'none', textAlign: 'right' }}>{`${o.count} 次（${o.share}%）`}</Text>
                  </Flex>
                )),
            }}
          />
          <Note>口径：story_event_start / story_event_end 按剧情 ID 聚合，触发数 Top 50；选项偏好来自 story_choice_made（展开行），占比按该剧情内选项总次数归一。</Note>
        </Card>
      </Section>
    </Space>
  );
}
